#include "zozi/links.h"

#include <gtest/gtest.h>

#include "backup/device_profile.h"
#include "util/base64.h"

namespace vantrel::zozi {
namespace {

using proto::Channel;
using Role = proto::Channel::Role;

proto::ChannelSettings settings(std::string name, proto::Bytes psk = {}) {
    proto::ChannelSettings s;
    s.name = std::move(name);
    s.psk = std::move(psk);
    return s;
}

Channel channel(std::int32_t index, Role role, std::optional<proto::ChannelSettings> s) {
    Channel c;
    c.index = index;
    c.role = static_cast<std::int32_t>(role);
    c.settings = std::move(s);
    return c;
}

proto::Config::LoRaConfig lora() {
    proto::Config::LoRaConfig l;
    l.region = 3;
    l.hop_limit = 5;
    l.use_preset = true;
    return l;
}

std::vector<std::string> names(const proto::ChannelSet& set) {
    std::vector<std::string> out;
    for (const auto& s : set.settings) out.push_back(s.name);
    return out;
}

TEST(ChannelLink, WrittenLinksReadBack) {
    const std::vector<Channel> slots{channel(2, Role::SECONDARY, settings("two")),
                                     channel(0, Role::PRIMARY, settings("zero", {1, 2, 3})),
                                     channel(1, Role::DISABLED, settings("one"))};

    const auto primary_only = backup::encode_channel_link(slots, lora(), false);
    EXPECT_EQ(primary_only.rfind("https://meshtastic.org/e/#", 0), 0u);
    auto read = decode_channel_link(primary_only);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(names(read->channel_set), (std::vector<std::string>{"zero"}));
    EXPECT_EQ(read->channel_set.settings[0].psk, (proto::Bytes{1, 2, 3}));
    EXPECT_EQ(read->channel_set.lora_config, lora());
    EXPECT_FALSE(read->add);

    read = decode_channel_link(backup::encode_channel_link(slots, std::nullopt, true));
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(names(read->channel_set), (std::vector<std::string>{"zero", "two"}));
    EXPECT_FALSE(read->channel_set.lora_config);

    // A primary slot without settings travels as empty settings.
    read = decode_channel_link(
        backup::encode_channel_link({{channel(0, Role::PRIMARY, std::nullopt)}}, std::nullopt, false));
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(read->channel_set.settings, (std::vector<proto::ChannelSettings>{{}}));

    // No primary or secondary channel: the prefix alone, which reads back as no channels.
    const auto empty = backup::encode_channel_link({{slots[2]}}, std::nullopt, true);
    EXPECT_EQ(empty, "https://meshtastic.org/e/#");
    EXPECT_EQ(decode_channel_link(empty).message(), "The channel link has no channels in it");
}

TEST(ChannelLink, Texts) {
    // Settings whose bytes give "+" and "/" in the standard alphabet and need padding.
    proto::ChannelSet set;
    set.settings.push_back(settings("k", {0xFB, 0xFF, 0xBF, 0x3E}));
    const proto::Bytes bytes = proto::encode_as(set);
    const std::string standard = base64_encode(bytes);
    const std::string url = base64_encode_url(bytes);
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    ASSERT_EQ(standard.back(), '=');
    const std::string unpadded_standard = standard.substr(0, standard.find('='));

    constexpr std::string_view kNotALink = "That doesn't look like a Meshtastic channel link";
    constexpr std::string_view kDamaged = "The channel link is damaged";
    struct Case {
        std::string text;
        std::string_view error;  // empty: reads as `set`
        bool add = false;
    };
    const std::vector<Case> cases{
        {"https://meshtastic.org/e/#" + url, ""},
        {"  https://meshtastic.org/e/#" + url + " \n", ""},
        {url, ""},                                  // no "#": the whole text
        {"x#" + url + "==", ""},                    // padded URL-safe
        {"https://meshtastic.org/e/#" + standard, ""},  // the standard fallback
        {"https://meshtastic.org/e/?add=true#" + url, "", true},
        {"https://other.example/#junk#" + url, ""},  // the last "#"
        {"https://meshtastic.org/e/#" + unpadded_standard, kNotALink},
        {"https://meshtastic.org/e/#!!!", kNotALink},
        {"#AB", kNotALink},  // unused bits of the last symbol set
        {"https://meshtastic.org/e/#", "The channel link has no channels in it"},
        {"#" + base64_encode_url(proto::Bytes{0x0a, 0x05, 0x01}), kDamaged},  // cut short
        {"#" + base64_encode_url(proto::Bytes{0x08, 0x01}), kDamaged},  // settings as a varint
    };
    for (const auto& c : cases) {
        auto read = decode_channel_link(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.message(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.message();
        EXPECT_EQ(read->channel_set, set) << c.text;
        EXPECT_EQ(read->add, c.add) << c.text;
    }
}

TEST(ChannelLink, LoRaSettingsMergeAcrossOccurrences) {
    proto::ChannelSet first;
    first.settings.push_back(settings("a"));
    first.lora_config.emplace().region = 3;
    proto::ChannelSet second;
    second.lora_config.emplace().hop_limit = 5;
    proto::Bytes bytes = proto::encode_as(first);
    const proto::Bytes more = proto::encode_as(second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    auto read = decode_channel_link("#" + base64_encode_url(bytes));
    ASSERT_TRUE(read) << read.message();
    ASSERT_TRUE(read->channel_set.lora_config);
    EXPECT_EQ(read->channel_set.lora_config->region, 3);
    EXPECT_EQ(read->channel_set.lora_config->hop_limit, 5u);
}

TEST(ContactLink, WrittenLinksReadBack) {
    proto::SharedContact contact;
    contact.node_num = 0x1234abcd;
    contact.user.emplace();
    contact.user->id = "!1234abcd";
    contact.user->long_name = "Base camp";
    contact.user->public_key = proto::Bytes(32, 0xFE);
    contact.should_ignore = true;

    const std::string link = contact_link(contact);
    EXPECT_EQ(link.rfind("https://meshtastic.org/v/#", 0), 0u);
    EXPECT_EQ(link.substr(link.find('#')).find_first_of("+/="), std::string::npos);
    auto read = decode_contact_link(link);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(*read, contact);
    // Trailing padding and any address before the "#" are accepted.
    read = decode_contact_link("meshtastic://elsewhere#" + link.substr(link.find('#') + 1) + "==");
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(*read, contact);
}

TEST(ContactLink, Texts) {
    proto::SharedContact node_only;
    node_only.node_num = 7;
    proto::SharedContact nobody;
    nobody.user.emplace().long_name = "x";
    proto::SharedContact good;
    good.node_num = 7;
    good.user.emplace().long_name = "x";
    const std::string good_data = base64_encode_url(encode_shared_contact(good));

    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://meshtastic.org/v/" + good_data, "That isn't a contact link"},
        {"#junk#" + good_data, "That contact link is damaged"},  // the first "#" counts
        {"#" + base64_encode(proto::Bytes{0xFB, 0xFF}), "That contact link is damaged"},
        {"#" + base64_encode_url(encode_shared_contact(node_only)), "That contact link is empty"},
        {"#" + base64_encode_url(encode_shared_contact(nobody)), "That contact link is empty"},
        {"#", "That contact link is empty"},
    };
    for (const auto& [text, error] : cases) {
        auto read = decode_contact_link(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.message(), error) << text;
    }
    // Bytes that are no SharedContact give the decoder's own text.
    auto cut = decode_contact_link("#" + base64_encode_url(proto::Bytes{0x12, 0x05, 0x01}));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.message().rfind("failed to decode Protobuf message: ", 0), 0u) << cut.message();
}

TEST(ChannelLink, EnabledChannelCheck) {
    const std::vector<Channel> slots{channel(0, Role::PRIMARY, std::nullopt),
                                     channel(1, Role::DISABLED, std::nullopt)};
    EXPECT_TRUE(check_channel_enabled(slots, 0));
    EXPECT_EQ(check_channel_enabled(slots, 1).message(),
              "1 is not a valid channel. Channel must not be DISABLED.");
    EXPECT_EQ(check_channel_enabled(slots, 5).message(),
              "5 is not a valid channel. Channel must not be DISABLED.");
}

}  // namespace
}  // namespace vantrel::zozi
