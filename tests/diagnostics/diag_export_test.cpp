// What the diagnostic document takes from the radio's picture and the delivery records: the
// radio part, the channels with their key ids, the window, and the outcome of a sent message.
#include "diagnostics/diag_export.h"
#include "support/delivery_kinds.h"

#include <gtest/gtest.h>

namespace vantrel::diagnostics {
namespace {

using delivery::DeliveryEvent;
using proto::Config;

// The id takes one of three forms by key length: no bytes give "none", a single byte gives
// "default" and its value, and longer keys give eight hex digits. The 255 row pins that the byte
// is printed as a number without a sign.
TEST(DiagExport, KeyIds) {
    EXPECT_EQ(channel_key_id({}), "none");
    EXPECT_EQ(channel_key_id(std::vector<std::uint8_t>{1}), "default 1");
    EXPECT_EQ(channel_key_id(std::vector<std::uint8_t>{255}), "default 255");
    EXPECT_EQ(channel_key_id(std::vector<std::uint8_t>(32, 0)), "66687aad");
    EXPECT_EQ(channel_key_id(std::vector<std::uint8_t>(16, 0)), "374708ff");
}

// The window is held between 1 and 30 days: 0 is raised to 1 and 31 is lowered to 30. Four
// thousand million still fits 32 unsigned bits but would turn negative in a signed 32-bit value,
// so that row also guards the type used for the comparison.
TEST(DiagExport, WindowDays) {
    EXPECT_EQ(window_days(0), 1u);
    EXPECT_EQ(window_days(7), 7u);
    EXPECT_EQ(window_days(30), 30u);
    EXPECT_EQ(window_days(31), 30u);
    EXPECT_EQ(window_days(4'000'000'000u), 30u);
}

TEST(DiagExport, SentOutcomes) {
    struct Row {
        std::vector<std::string> kinds;
        // Runs alongside kinds by position and may be shorter; events past its end get no code.
        std::vector<std::optional<std::string>> codes;
        SentOutcome want;
    };
    // The rows fix how several events fold into one outcome. A later confirmation wins over an
    // earlier error, yet the error's code stays ("confirmed" with "NO_ROUTE"). Between two
    // failures the last one decides the code, even when it has none: "A" followed by nothing gives
    // nothing.
    const std::vector<Row> rows = {
        {{}, {}, {"waiting", std::nullopt}},
        {{"handed", "queued", "transmitted"}, {}, {"waiting", std::nullopt}},
        {{"noConfirmation"}, {}, {"unconfirmed", std::nullopt}},
        {{"repeated", "noConfirmation"}, {}, {"unconfirmed", std::nullopt}},
        {{"repeated"}, {}, {"repeated", std::nullopt}},
        {{"error", "confirmed"}, {"NO_ROUTE", std::nullopt}, {"confirmed", "NO_ROUTE"}},
        {{"refused", "sendFailed"}, {"A", "B"}, {"failed", "B"}},
        {{"refused", "sendFailed"}, {"A", std::nullopt}, {"failed", std::nullopt}},
        {{"Confirmed"}, {}, {"waiting", std::nullopt}},  // kinds match whole, case included
    };
    for (const Row& row : rows) {
        delivery::DeliveryRecord r;
        for (std::size_t i = 0; i < row.kinds.size(); ++i) {
            r.events.push_back(vantrel::testing::delivery_event(1, row.kinds[i]));
            r.events.back().code = i < row.codes.size() ? row.codes[i] : std::nullopt;
        }
        EXPECT_EQ(sent_outcome(r), row.want) << ::testing::PrintToString(row.kinds);
    }
}

// Builds a picture in which each odd value shows up as a particular field of the expected parts,
// so a change here has to be matched in the tests that use it.
radio::RadioInfo picture() {
    radio::RadioInfo p;
    p.my_info.emplace().my_node_num = 0xA1;
    proto::NodeInfo own;
    own.num = 0xA1;
    auto& user = own.user.emplace();
    user.long_name = "Alice";
    user.hw_model = 9;
    user.is_licensed = true;
    p.nodes[0xA1] = own;
    // An empty entry still counts: with the own node it makes the node count of 2.
    p.nodes[0xB2] = proto::NodeInfo{};
    p.metadata.emplace().firmware_version = "2.7.11";
    Config lora;
    auto& l = lora.payload_variant.emplace<Config::lora>();
    l.use_preset = true;
    l.region = 38;  // a number the table lacks
    Config custom;
    auto& c = custom.payload_variant.emplace<Config::lora>();
    c.use_preset = false;
    c.bandwidth = 125;
    c.spread_factor = 12;
    c.coding_rate = 8;
    c.region = 3;
    c.hop_limit = 5;
    c.channel_num = 20;
    c.frequency_offset = -3.5f;
    c.tx_enabled = true;
    Config device;
    auto& d = device.payload_variant.emplace<Config::device>();
    d.role = 12;
    d.rebroadcast_mode = 6;  // beyond the list
    Config security;
    // These two bytes encode to "+/8=", which shows that the standard base64 alphabet is used and
    // not the one for URLs.
    security.payload_variant.emplace<Config::security>().public_key = {0xFB, 0xFF};
    // There are two lora entries, and the order matters: the later one, custom, supplies the
    // expected region, slot and hop limit, so the first one's unknown region doesn't show.
    p.config = {lora, device, security, custom};
    proto::Channel primary;
    primary.index = 0;
    primary.role = 1;
    primary.settings.emplace().psk = {1};
    proto::Channel disabled;
    // The role is left unset, which keeps this channel out of the exported list. The bare channel
    // below also lacks settings but has a role, and it is listed.
    disabled.index = 1;
    proto::Channel odd;
    odd.index = 2;
    odd.role = 3;
    auto& s = odd.settings.emplace();
    s.name = "Odd";
    s.psk = std::vector<std::uint8_t>(32, 0);
    proto::Channel bare;
    bare.index = 3;
    bare.role = 2;
    p.channels = {primary, disabled, odd, bare};
    return p;
}

TEST(DiagExport, RadioPartFromThePicture) {
    const RadioPart r = radio_part(picture());
    EXPECT_EQ(r, (RadioPart{0xA1, "Alice", "2.7.11", "RAK4631", "CLIENT_BASE", "EU_868",
                            "custom bw125 sf12 cr8", 20, -3.5f, 5, true, "", true, "+/8=", 2}));
    // Index 1 is gone while the others keep their own index, so a position in this list isn't a
    // channel number. Role 3 has no name and is written as an empty text.
    EXPECT_EQ(channel_parts(picture()), (std::vector<ChannelPart>{{0, "", "PRIMARY", "default 1"},
                                                                  {2, "Odd", "", "66687aad"},
                                                                  {3, "", "SECONDARY", "none"}}));

    // The own user's key wins over the security settings'; without my info nothing of the user.
    auto p = picture();
    p.nodes[0xA1].user->public_key = {0xA1};
    EXPECT_EQ(radio_part(p).publicKey, "oQ==");
    // The node entry for 0xA1 is still in the picture, but without my_info nothing says that it is
    // the own one. The key then falls back to the one in the security settings.
    p.my_info.reset();
    const RadioPart bare = radio_part(p);
    EXPECT_EQ(bare.num, 0u);
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.hwModel, "");
    EXPECT_FALSE(bare.licensed);
    EXPECT_EQ(bare.publicKey, "+/8=");
}

TEST(DiagExport, AboutPartOfAnUnknownOrOddNode) {
    NodeFacts facts;
    EXPECT_EQ(about_part(facts, 0x77),
              (AboutPart{0x77, "", "", 0, std::nullopt, std::nullopt, false, false}));
    // A negative hop count is taken as unknown, and the whole number 5 is accepted as an SNR of
    // 5.0.
    facts.node = {{"user", {{"longName", "Bob"}, {"publicKey", "srI="}}},
                  {"hopsAway", -1},
                  {"snr", 5},
                  {"isFavorite", true}};
    facts.last_heard = 42;
    facts.key_changed = true;
    EXPECT_EQ(about_part(facts, 0xB2),
              (AboutPart{0xB2, "Bob", "srI=", 42, std::nullopt, 5.0, true, true}));
    facts.node["hopsAway"] = 1.5;
    EXPECT_EQ(about_part(facts, 0xB2).hopsAway, std::nullopt);
    facts.node["hopsAway"] = "2";
    EXPECT_EQ(about_part(facts, 0xB2).hopsAway, std::nullopt);
    // Zero hops is a real answer and must stay apart from an unknown count, unlike the fraction
    // and the text above.
    facts.node["hopsAway"] = 0;
    EXPECT_EQ(about_part(facts, 0xB2).hopsAway, 0u);
}

// A radio may report texts longer than the file's reader takes (a 300-byte name, a long
// firmware text, a wide channel name): the parts write them shortened and marked, cut at a
// character's edge, so the exported file reads back.
TEST(DiagExport, TextsPastTheReadersBoundsAreWrittenShortened) {
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "\u00e9";  // 300 bytes, two each
    auto p = picture();
    p.nodes[0xA1].user->long_name = wide;
    p.metadata->firmware_version = std::string(300, 'f');
    p.channels[2].settings->name = "A channel name far too wide";
    NodeFacts facts;
    facts.node = {
        {"user", {{"longName", std::string(300, 'n')}, {"publicKey", std::string(90, 'k')}}}};
    File file;
    file.format = std::string(kDiagFormat);
    file.version = kDiagVersion;
    file.radio = radio_part(p);
    file.channels = channel_parts(p);
    file.about = about_part(facts, 0xB2);
    // Writing and reading back must give an equal file. If a part let a text through at its full
    // length, the reader would refuse it here.
    auto read = diag_file_from_json(diag_file_to_json(file));
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(*read, file);
    const std::string mark(kDiagShortenedMark);
    EXPECT_EQ(read->radio.name, wide.substr(0, 36) + mark);  // 18 whole characters and the mark
    EXPECT_EQ(read->radio.firmware, std::string(kDiagMaxWordBytes - mark.size(), 'f') + mark);
    // Entry 1 here is channel index 2 of the picture, because the disabled channel was dropped.
    // Its name keeps 8 bytes before the mark, a tighter bound than the one for words.
    EXPECT_EQ(read->channels[1].name, "A channe" + mark);
    EXPECT_EQ(read->about->name, std::string(kDiagMaxNameBytes - mark.size(), 'n') + mark);
    EXPECT_LE(read->about->keyIHave.size(), kDiagMaxWordBytes);
    EXPECT_EQ(fit_diag_text("short", kDiagMaxNameBytes), "short");
    // A byte that isn't valid UTF-8 is replaced by U+FFFD even when the text is short enough to
    // need no cut.
    EXPECT_EQ(fit_diag_text("a\xff", kDiagMaxNameBytes), "a\ufffd");
}

}  // namespace
}  // namespace vantrel::diagnostics
