/*
 * Turns a contact into a link and back, and tests whether a channel slot may be used. A contact is
 * encoded as Protobuf, written as URL-safe base64 and placed after the "#", so the refused links
 * fail at the "#", the base64, the Protobuf bytes or the contact's own content. A refusal carries
 * a short sentence, and the decoder's wording stays in the error's cause.
 */
#include "zozi/links.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace vantrel::zozi {
namespace {

TEST(ContactLink, WrittenLinksReadBack) {
    proto::SharedContact contact;
    contact.node_num = 0x1234abcd;
    contact.user.emplace();
    contact.user->id = "!1234abcd";
    contact.user->long_name = "Base camp";
    // Repeated 0xFE bytes split into the six-bit values 63, 47, 59 and 62. The standard and
    // URL-safe alphabets differ at 62 and 63, so a wrong alphabet would show in the link.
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

    // The bytes FB FF are "+/8=" in standard base64, which the reader refuses. A number without a
    // user, a user without a number and no data at all share one text.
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
    // Bytes that are no SharedContact: a sentence, the decoder's own text as the cause.
    auto cut = decode_contact_link("#" + base64_encode_url(proto::Bytes{0x12, 0x05, 0x01}));
    // 0x12 announces a length-delimited field 2 and 0x05 a length of five, but a single byte
    // follows.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.message(), "That contact link is damaged");
    EXPECT_EQ(cut.error().cause.rfind("failed to decode Protobuf message: ", 0), 0u)
        << cut.error().cause;
}

TEST(ChannelLink, EnabledChannelCheck) {
    std::vector<proto::Channel> slots(2);
    slots[0].role = static_cast<std::int32_t>(proto::Channel::Role::PRIMARY);
    slots[1].index = 1;  // DISABLED
    EXPECT_TRUE(check_channel_enabled(slots, 0));
    EXPECT_EQ(check_channel_enabled(slots, 1).message(),
              "1 is not a valid channel. Channel must not be DISABLED.");
    // An index beyond the list gets the same refusal as a disabled slot.
    EXPECT_EQ(check_channel_enabled(slots, 5).message(),
              "5 is not a valid channel. Channel must not be DISABLED.");
}

}  // namespace
}  // namespace vantrel::zozi
