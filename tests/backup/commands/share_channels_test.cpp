// Channel sharing through the dispatcher: the links made from a radio's channels, their QR code
// read back by an outside decoder, and the reading of pasted links.
#include "backup/commands/share_channels.h"

#include <gtest/gtest.h>

#include "backup/picture.h"
#include "backup/tools.h"
#include "support/channels.h"
#include "support/dispatch.h"
#include "util/base64.h"

namespace vantrel::backup {
namespace {

using testing::Scratch;

using vantrel::testing::channel;

// Own node 42: a primary channel with a key, a secondary one, a disabled slot; LoRa region 3.
radio::RadioInfo three_slots() {
    // The role numbers are 1 for primary, 2 for secondary and 0 for disabled. The one-byte key {1}
    // is what shows up as "AQ==" in the replies below.
    auto picture = testing::node_42_picture();
    picture.channels = {channel(0, 1, "base"), channel(1, 2, "team"), channel(2, 0, std::nullopt)};
    picture.channels[0].settings->psk = {1};
    return picture;
}

struct Harness : vantrel::testing::PictureHarness {
    Harness() { register_channel_sharing_commands(table); }

    // The shared link, after checking the reply's two members and their order.
    std::string share(Json args) {
        const std::string reply = run("share_channels", std::move(args));
        EXPECT_EQ(reply.rfind(R"({"url":"https://meshtastic.org/e/#)", 0), 0u) << reply;
        EXPECT_NE(reply.find(R"(","svg":"<?xml)"), std::string::npos) << reply;
        // With exceptions turned off, text that isn't JSON gives a discarded value instead of a
        // throw. An error reply therefore yields an empty link here, and the caller's comparison
        // fails with a readable message.
        const Json parsed = Json::parse(reply, nullptr, false);
        return parsed.is_object() ? parsed.value("url", "") : "";
    }
    std::string parse(const std::string& url) { return run("parse_channel_url", {{"url", url}}); }
};

// The LoRa part a link from node 42 reads back with: region 3 appears under its name, EU_868.
constexpr std::string_view kLora = R"("lora":{"region":"EU_868","usePreset":true})";

TEST(ShareChannels, LinksCarryTheChosenChannels) {
    Harness h;
    EXPECT_EQ(h.run("share_channels", Json::object()), "error: No radio connected");
    h.connect(three_slots());

    // Without an index the primary and secondary channels are shared and the disabled slot is left
    // out.
    EXPECT_EQ(h.parse(h.share(Json::object())),
              R"({"add":false,"channels":[{"psk":"AQ==","name":"base"},{"name":"team"}],)" +
                  std::string(kLora) + "}");
    // An index picks that one slot alone, so a secondary channel can travel without the primary.
    EXPECT_EQ(h.parse(h.share({{"index", 1}})),
              R"({"add":false,"channels":[{"name":"team"}],)" + std::string(kLora) + "}");
    // A disabled slot without settings travels as empty primary settings.
    EXPECT_EQ(h.parse(h.share({{"index", 2}, {"dest", nullptr}})),
              R"({"add":false,"channels":[{}],)" + std::string(kLora) + "}");
    // No slot has index 7. Sharing still answers with a link and a QR code, and the lack of
    // channels is reported only when the link is read.
    EXPECT_EQ(h.parse(h.share({{"index", 7}})), "error: The channel link has no channels in it");

    EXPECT_EQ(h.run("share_channels", {{"index", "1"}}).rfind("error: invalid args `index`", 0),
              0u);
    // 2147483648 is one more than the largest 32-bit signed integer, so it is refused rather than
    // wrapped to a negative index.
    EXPECT_EQ(
        h.run("share_channels", {{"index", 2147483648LL}}).rfind("error: invalid args `index`", 0),
        0u);
    EXPECT_EQ(h.run("share_channels", {{"dest", -1}}).rfind("error: invalid args `dest`", 0), 0u);
}

TEST(ShareChannels, RemoteNodesNeedTheirSettingsRead) {
    Harness h;
    auto picture = three_slots();
    picture.config.clear();  // no LoRa section: the link carries channels only
    h.connect(picture);
    radio::RemoteSettings far;
    far.node = 99;
    far.channels = {channel(0, 1, "far")};
    proto::Config lora;
    lora.payload_variant.emplace<proto::Config::LoRaConfig>().region = 3;
    far.config = {lora};

    // Asked before any settings are stored for node 99, so the command has nothing to build a link
    // from and says so.
    EXPECT_EQ(h.run("share_channels", {{"dest", 99}}), "error: Load that node's settings first");
    h.radio->remote_settings[99] = far;
    h.radio->remote_settings[42] = far;  // the own node number always means the radio itself
    EXPECT_EQ(h.parse(h.share({{"dest", 99}})),
              R"({"add":false,"channels":[{"name":"far"}],"lora":{"region":"EU_868"}})");
    // Had the stored entry for 42 been used, this would show "far" and a region. The key of "base"
    // and the null LoRa part show that the radio's own picture was read, whose config was cleared
    // above.
    EXPECT_EQ(h.parse(h.share({{"dest", 42}, {"index", 0}})),
              R"({"add":false,"channels":[{"psk":"AQ==","name":"base"}],"lora":null})");
}

TEST(ShareChannels, QrCodeReadsBackAsTheLink) {
    Harness h;
    h.connect(three_slots());
    const std::string reply = h.run("share_channels", Json::object());
    const Json parsed = Json::parse(reply);
    Scratch scratch;
    // The picture goes through real tools: the SVG is turned into a PNG, and zbarimg reads the
    // code from its pixels. This checks the drawn code itself, not just the data it was made from.
    testing::write_file(scratch / "link.svg", parsed.at("svg").get<std::string>());
    const auto svg = testing::quote((scratch / "link.svg").string());
    const auto png = testing::quote((scratch / "link.png").string());
    const auto text = testing::quote((scratch / "link.txt").string());
    ASSERT_EQ(testing::run(std::string(VANTREL_RSVG_CONVERT) + " -o " + png + " " + svg), 0);
    // With --raw the decoder prints the bare content without the name of the code type; the line
    // end it adds is stripped below before comparing.
    ASSERT_EQ(testing::run(std::string(VANTREL_ZBARIMG) + " --raw -q " + png + " > " + text), 0);
    std::string decoded = testing::read_file(scratch / "link.txt");
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, parsed.at("url").get<std::string>());
}

TEST(ParseChannelUrl, Texts) {
    proto::ChannelSet set;
    set.settings.emplace_back().name = "k";
    set.settings[0].psk = {0xFB, 0xFF, 0xBF, 0x3E};  // "+" and "/" in the standard alphabet
    const std::string standard = base64_encode(proto::encode_as(set));
    const std::string url = base64_encode_url(proto::encode_as(set));
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    const std::string one = R"("channels":[{"psk":"+/+/Pg==","name":"k"}],"lora":null})";
    proto::ChannelSet bad_region = set;
    // Region 38 has no name in the schema. The link gets an error of its own for this, distinct
    // from the one for damaged bytes.
    bad_region.lora_config.emplace().region = 38;

    // The add flag counts only before the "#"; after it, "?add=true" is part of the base64 text
    // and spoils it. The damaged row announces nine bytes and has none after that. In the expected
    // JSON the key is in standard base64 whichever alphabet the link used: FB FF BF gives "+/+/"
    // and 3E gives "Pg==".
    const std::vector<std::pair<std::string, std::string>> cases{
        {url, R"({"add":false,)" + one},
        {"https://meshtastic.org/e/#" + standard, R"({"add":false,)" + one},
        {"https://meshtastic.org/e/?add=true#" + url, R"({"add":true,)" + one},
        {"https://meshtastic.org/e/#" + url + "?add=true",
         "error: That doesn't look like a Meshtastic channel link"},
        {"https://meshtastic.org/e/#", "error: The channel link has no channels in it"},
        {"#" + base64_encode_url(proto::Bytes{0x0a, 0x09}), "error: The channel link is damaged"},
        {"#" + base64_encode_url(proto::encode_as(bad_region)), "error: Invalid variant 38"},
    };
    Harness h;  // no radio: reading a link needs none
    for (const auto& [text, expected] : cases) EXPECT_EQ(h.parse(text), expected) << text;
    EXPECT_EQ(h.run("parse_channel_url", Json::object()).rfind("error: invalid args `url`", 0), 0u);
}

}  // namespace
}  // namespace vantrel::backup
