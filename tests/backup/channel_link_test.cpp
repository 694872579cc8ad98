// Channel links: what encode_channel_link writes reads back, and the texts of the reader.
#include <gtest/gtest.h>

#include "backup/device_profile.h"
#include "util/base64.h"

namespace vantrel::backup {
namespace {

using proto::Channel;
using Role = proto::Channel::Role;

// Both arguments are taken by value and moved in, so callers can pass temporaries. Without a
// second argument the key stays empty and only the name is set.
proto::ChannelSettings settings(std::string name, proto::Bytes psk = {}) {
    proto::ChannelSettings s;
    s.name = std::move(name);
    s.psk = std::move(psk);
    return s;
}

// The index is given apart from the place in a list, so a test can put slots out of order. Passing
// std::nullopt makes a channel with no settings at all, which differs from one holding empty
// settings. The role is cast because Channel keeps it as a plain number.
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

// "#" and the bytes in URL-safe base64, appended rather than `"#" + base64_encode_url(...)`, which
// g++ 12 at -O3 takes for an overflowing copy (-Wstringop-overflow, a false positive).
std::string hash_link(const proto::Bytes& bytes) {
    std::string out = "#";
    out += base64_encode_url(bytes);
    return out;
}

std::vector<std::string> names(const std::vector<proto::ChannelSettings>& settings) {
    std::vector<std::string> out;
    for (const auto& s : settings) out.push_back(s.name);
    return out;
}

TEST(ChannelLink, WrittenLinksReadBack) {
    // The slots stand out of index order, with the disabled one at index 1. Reading back "zero"
    // before "two" therefore shows that the writer orders by index, not by place in this list, and
    // drops the disabled slot.
    const std::vector<Channel> slots{channel(2, Role::SECONDARY, settings("two")),
                                     channel(0, Role::PRIMARY, settings("zero", {1, 2, 3})),
                                     channel(1, Role::DISABLED, settings("one"))};

    const auto primary_only = encode_channel_link(slots, lora(), false);
    // rfind with position 0 can match only at the very start, so a result of 0 means the link
    // begins with this prefix.
    EXPECT_EQ(primary_only.rfind("https://meshtastic.org/e/#", 0), 0u);
    auto read = decode_channel_link(primary_only);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(names(read->settings), (std::vector<std::string>{"zero"}));
    EXPECT_EQ(read->settings[0].psk, (proto::Bytes{1, 2, 3}));
    EXPECT_EQ(read->lora, lora());
    EXPECT_FALSE(read->add);

    // With the last argument true, secondary channels come along and the link reads back as one to
    // add: slots 2 and 0 give "zero", "two". Passing no LoRa settings must read back as none, not
    // as default ones.
    read = decode_channel_link(encode_channel_link(slots, std::nullopt, true));
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(names(read->settings), (std::vector<std::string>{"zero", "two"}));
    EXPECT_FALSE(read->lora);

    // A primary slot without settings travels as empty settings.
    read = decode_channel_link(
        encode_channel_link({{channel(0, Role::PRIMARY, std::nullopt)}}, std::nullopt, false));
    ASSERT_TRUE(read) << read.message();
    // The inner braces are one default ChannelSettings, so this expects a list of one empty entry,
    // not an empty list.
    EXPECT_EQ(read->settings, (std::vector<proto::ChannelSettings>{{}}));

    // No primary or secondary channel: the prefix alone, which reads back as no channels.
    const auto empty = encode_channel_link({{slots[2]}}, std::nullopt, true);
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
    // The fields before the key shift how its bits fall into base64 symbols, so these two checks
    // confirm that the encoded set still has a special character and padding. Without them the
    // standard and URL-safe rows below could be the same text and prove nothing.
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
    // Standard base64 is accepted only with its padding, while the URL-safe form reads with or
    // without it. "AB" is 12 bits, 000000 000001: one byte takes eight, and the 0001 left over
    // isn't zero, so it is refused. The first damaged row announces five bytes and holds one.
    const std::vector<Case> cases{
        {"https://meshtastic.org/e/#" + url, ""},
        {"  https://meshtastic.org/e/#" + url + " \n", ""},
        {url, ""},                                      // no "#": the whole text
        {"x#" + url + "==", ""},                        // padded URL-safe
        {"https://meshtastic.org/e/#" + standard, ""},  // the standard fallback
        {"https://meshtastic.org/e/?add=true#" + url, "", true},
        {"https://other.example/#junk#" + url, ""},  // the last "#"
        {"https://meshtastic.org/e/#" + unpadded_standard, kNotALink},
        {"https://meshtastic.org/e/#!!!", kNotALink},
        {"#AB", kNotALink},  // unused bits of the last symbol set
        {"https://meshtastic.org/e/#", "The channel link has no channels in it"},
        {hash_link(proto::Bytes{0x0a, 0x05, 0x01}), kDamaged},  // cut short
        {hash_link(proto::Bytes{0x08, 0x01}), kDamaged},        // settings as a varint
    };
    for (const auto& c : cases) {
        auto read = decode_channel_link(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.message(), c.error) << c.text;
            // A failed read holds no value, so the checks on its settings below must be skipped.
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.message();
        EXPECT_EQ(read->settings, set.settings) << c.text;
        EXPECT_FALSE(read->lora) << c.text;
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
    // Protobuf lets two encoded messages be joined end to end and read as one. Here lora_config
    // then occurs twice, and its fields must merge: region 3 comes from the first, hop_limit 5
    // from the second. A reader that kept only the last occurrence would lose the region.
    bytes.insert(bytes.end(), more.begin(), more.end());
    auto read = decode_channel_link(hash_link(bytes));
    ASSERT_TRUE(read) << read.message();
    ASSERT_TRUE(read->lora);
    EXPECT_EQ(read->lora->region, 3);
    EXPECT_EQ(read->lora->hop_limit, 5u);
}

}  // namespace
}  // namespace vantrel::backup
