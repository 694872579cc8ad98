// The comparison of two diagnostic documents: the rows, every finding and its texts, and the
// pairing of sent messages with what the other side received.
#include "diagnostics/diag_compare.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "diagnostics/diag_export.h"

namespace vantrel::diagnostics {
namespace {

// Both sample files are made at this moment, in milliseconds, so a case makes one of them older or
// newer by shifting its time from here.
constexpr std::int64_t kT = 1'700'000'000'000;

// The file saved on Ann's radio (number 1) about Ben (number 2). The parts are filled by position,
// so a member added or moved in RadioPart or AboutPart has to be followed here.
File ann() {
    File f;
    f.format = "vantrel-diagnostics";
    f.version = 1;
    f.created = kT;
    f.radio = RadioPart{1, "Ann", "2.7.0", "RAK4631", "CLIENT", "EU_868",       "LONG_FAST", 0,
                        0, 3,     true,    "ALL",     false,    "AAAAAAAAAAAA", 10};
    f.channels = {{0, "", "PRIMARY", "default 1"}};
    f.about = AboutPart{2, "Ben", "BBBBBBBBBBBB", 0, std::nullopt, std::nullopt, false, false};
    return f;
}

// The other side of ann(): a copy with number, name and key exchanged, and with Ann as the radio
// it is about. Everything else stays equal, so each file holds the other's current key and a
// case's own change is the only difference between them.
File ben() {
    File f = ann();
    f.radio.num = 2;
    f.radio.name = "Ben";
    f.radio.publicKey = "BBBBBBBBBBBB";
    f.about->num = 1;
    f.about->name = "Ann";
    f.about->keyIHave = "AAAAAAAAAAAA";
    return f;
}

// Puts a finding into one string, so that a table row can check its id, level and wording
// together. The bar is left out when there is no detail. Other members, such as the fix and the
// commands, aren't seen here.
std::string line(const Finding& f) {
    return f.id + " " + std::string(finding_level_name(f.level)) + " " + f.title +
           (f.detail.empty() ? "" : " | " + f.detail);
}

// Keeps the order of the findings, because the order is part of what the table checks.
std::vector<std::string> lines(const Comparison& c) {
    std::vector<std::string> out;
    for (const Finding& f : c.findings) out.push_back(line(f));
    return out;
}

// What the unchanged pair gives. Cases repeat these constants and add, replace or drop a line, so
// a change of wording is made once.
const std::string kTheyHave = "keyTheyHave ok Ben's radio has Ann's current key";
const std::string kIHave = "keyIHave ok Ann's radio has Ben's current key";
const std::string kShared = "shared ok Channels you share | unnamed (your 0, their 0)";
// Stands where kShared would be when no channel has both the same name and the same key on the two
// sides.
const std::string kNone =
    "shared warn No channel in common | Without a shared channel, direct "
    "messages only work end to end encrypted (both radios need each other's "
    "keys).";
// Depends on sent messages only; what the files list as received doesn't take it away.
const std::string kNoMessages =
    "noMessages info No messages between you in either file | Send "
    "each other a few messages (or run a connection test), then save "
    "the files again.";
// The shared ending of the findings about region, preset, frequency slot and frequency offset.
const std::string kAir =
    "Radios must use the same region, preset, frequency slot and offset to "
    "hear each other at all. Change one radio to match the other (Radio "
    "settings → LoRa).";

struct Case {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // Changes a fresh, matching pair in place. Nothing is left over for the next case.
    std::function<void(File& mine, File& theirs)> change;
    // The full list in order, so a finding too many fails the case just as a missing one does.
    std::vector<std::string> findings;
};

class DiagCompareFindings : public ::testing::TestWithParam<Case> {};

TEST_P(DiagCompareFindings, AreTheseInThisOrder) {
    File mine = ann();
    File theirs = ben();
    GetParam().change(mine, theirs);
    // The first file is "mine": exchanging the two would turn round ids such as keyTheyHave and
    // keyIHave.
    EXPECT_EQ(lines(diag_compare_configs(mine, theirs)), GetParam().findings);
}

// Read together, the cases fix the order of the findings: whose file it is, then air settings,
// transmitting and firmware, then keys, channels, hops and a full node list, then messages, and
// the age of the file at the very end.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagCompareFindings,
    ::testing::Values(
        Case{"Matching", [](File&, File&) {}, {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"OwnFile",
             [](File& m, File& t) { t = m; },
             {"self problem That's your own file | Open the file the other person saved.",
              "otherRadio warn Their file is about a different radio | It was saved about "
              "!00000002, not your radio (!00000001).",
              "sameKey problem Both radios have the same key | They were restored from the same "
              "backup. Give one a new key.",
              kShared, kNoMessages}},
        // What a file about a third radio holds is that radio's key, not yours: no key advice.
        Case{"AboutAThirdRadio",
             [](File&, File& t) {
                 t.about->num = 3;
                 t.about->keyIHave = "CCCCCCCCCCCC";
             },
             {"otherRadio warn Their file is about a different radio | It was saved about "
              "!00000003, not your radio (!00000001).",
              kShared, kNoMessages}},
        // Their received list, listening and favourite flag are the third radio's: my message
        // gets no verdict from them, and their full list says nothing about me.
        Case{"AboutAThirdRadioJudgesNothingOfMine",
             [](File& m, File& t) {
                 t.about->num = 3;
                 t.about->keyIHave = "CCCCCCCCCCCC";
                 // With a file about me, 80 nodes would bring the warning about a full list.
                 t.radio.nodeCount = 80;
                 t.listening = {{kT - 1'000, kT + 1'000}};
                 t.received = {{7, kT, false, std::nullopt, std::nullopt}};
                 m.sent = {Sent{9, kT, false, "unconfirmed", std::nullopt},
                           Sent{7, kT, false, "unconfirmed", std::nullopt}};
             },
             {"otherRadio warn Their file is about a different radio | It was saved about "
              "!00000003, not your radio (!00000001).",
              kShared}},
        // My file (as `diagfile compare` is given it) about a third radio: its hops are to that
        // radio, and its received list is that radio's.
        Case{"MineAboutAThirdRadio",
             [](File& m, File& t) {
                 m.about->num = 3;
                 // Six hops are more than the limit of 3, and message 21 is on my received list,
                 // yet neither leads to a finding. My own file gets no otherRadio warning either;
                 // that one is about their file.
                 m.about->hopsAway = 6;
                 m.received = {{21, kT, false, std::nullopt, std::nullopt}};
                 t.sent = {Sent{21, kT, false, "unconfirmed", std::nullopt}};
             },
             {kShared}},
        Case{"NoRegion",
             [](File& m, File&) { m.radio.region = "UNSET"; },
             {"air-Region problem Ann's radio has no region set | A radio without a LoRa region "
              "doesn't transmit. Set the region you're in (Radio settings → LoRa); both radios "
              "need the same one.",
              kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"AirSettings",
             [](File& m, File& t) {
                 // Written in small letters only, and still a difference: the region is compared
                 // exactly as it stands.
                 t.radio.region = "eu_868";
                 t.radio.preset = "MEDIUM_SLOW";
                 t.radio.channelNum = 20;
                 t.radio.frequencyOffset = 12.5f;
                 t.radio.name = "";  // labelled by its number
                 m.radio.hopLimit = 7;  // rows 5 to 12 never count as air settings
                 // Versions 2.7.0 and 2.7.1 differ in the third number alone, which brings no
                 // firmware finding.
                 t.radio.firmware = "2.7.1";
                 t.radio.hwModel = "TBEAM";
             },
             {"air-Region problem Region differs: EU_868 vs eu_868 | " + kAir,
              "air-Preset problem Preset differs: LONG_FAST vs MEDIUM_SLOW | " + kAir,
              "air-Frequency slot problem Frequency slot differs: 0 vs 20 | " + kAir,
              "air-Frequency offset problem Frequency offset differs: 0 Hz vs 12.5 Hz | " + kAir,
              "keyTheyHave ok !00000002's radio has Ann's current key",
              "keyIHave ok Ann's radio has !00000002's current key", kShared, kNoMessages}},
        Case{"NegativeZeroOffsetIsZero",
             [](File& m, File& t) {
                 // The two zeros are equal as numbers but can print as "-0" and "0", so a
                 // comparison of the printed texts could report a difference that isn't there.
                 m.radio.frequencyOffset = -0.0f;
                 t.radio.frequencyOffset = 0.0f;
             },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"TheirTransmitOff",
             [](File&, File& t) { t.radio.txEnabled = false; },
             {"theirTx problem Ben's radio has transmitting turned off | It can hear you but never "
              "answers or sends anything.",
              kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"OnlyOneRecentFirmware",
             [](File& m, File& t) {
                 // The two lie on either side of 2.5, which is a problem by itself; the warning
                 // about versions far apart isn't added to it.
                 m.radio.firmware = "2.4.3";
                 t.radio.firmware = "2.5.0";
             },
             {"firmware problem Only one radio has end-to-end encrypted messages | Ann is on "
              "firmware 2.4.3 and Ben on 2.5.0. Before 2.5, direct messages aren't end-to-end "
              "encrypted and key problems go unreported; update the older one.",
              kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"FirmwareFarApart",
             [](File& m, File& t) {
                 // Both have end-to-end encryption, but the second numbers, 5 and 7, are two
                 // apart, and that is enough for the warning.
                 m.radio.firmware = "2.5.1";
                 t.radio.firmware = "2.7.0";
             },
             {"firmware warn Firmware versions far apart | 2.5.1 vs 2.7.0. Routing changed "
              "between these versions (next-hop routing came in 2.6); update the older one if "
              "messages fail.",
              kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"FirmwareMajorsDiffer",
             [](File& m, File& t) {
                 // The distance is only measured within one major version: 0 and 6 are far apart,
                 // but they belong to 3 and 2.
                 m.radio.firmware = "3.0";
                 t.radio.firmware = "2.6";
             },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"FirmwareWithOneNumber",
             // Strings, not one-letter literals, which g++ 12 at -O3 copies with a size it takes
             // for negative (-Wstringop-overflow, a false positive); also below.
             [](File& m, File&) { m.radio.firmware = std::string("2"); },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"LicensedSkipsKeys",
             [](File& m, File& t) {
                 // One licensed radio is enough to skip the keys for both. The two keys are
                 // emptied as well, so neither a missing key nor two equal ones may be reported.
                 t.radio.licensed = true;
                 m.radio.publicKey = "";
                 t.radio.publicKey = "";
             },
             {kShared, kNoMessages}},
        Case{"OwnRadioWithoutKey",
             [](File& m, File&) { m.radio.publicKey = ""; },
             {"keyTheyHave problem Ann's radio has no key | Without a key nobody can send Ann "
              "end-to-end encrypted direct messages. Generate one on Ann's radio (Radio settings "
              "→ Security).",
              kIHave, kShared, kNoMessages}},
        Case{"KeyNotHeld",
             [](File& m, File& t) {
                 // An empty key means that none is held, which is a finding. A missing `about`
                 // part means that nothing is known, so the line on what they hold is left out
                 // altogether.
                 m.about->keyIHave = "";
                 t.about.reset();  // nothing to say about what they hold
             },
             {"keyIHave problem Ann's radio doesn't have Ben's key | Messages from Ann to Ben "
              "can't be encrypted for Ben. Exchange keys (Diagnostics → this node → Exchange "
              "keys), and favourite each other so the key isn't dropped.",
              kShared, kNoMessages}},
        Case{"ShortFormCountsCharacters",
             [](File&, File& t) { t.about->keyIHave = "ЖЖЖЖЖЖЖЖЖЖ"; },
             {"keyTheyHave problem Ben's radio has an old key for Ann | Ben holds ЖЖЖЖЖЖЖЖ… but "
              "Ann's radio now uses AAAAAAAA…: Ann's radio was re-flashed or reset. Ben's radio "
              "must forget the old one: accept the new key, or remove Ann from the node list and "
              "exchange keys again.",
              kIHave, kShared, kNoMessages}},
        Case{"ShortKeyShownWhole",
             [](File& m, File& t) {
                 // Keys are shown by at most their first eight characters with … behind them. A
                 // shorter one must not be read past its end; it appears whole and still gets the
                 // mark, as in "AB…".
                 m.radio.publicKey = "AB";
                 t.about->keyIHave = std::string("A");
             },
             {"keyTheyHave problem Ben's radio has an old key for Ann | Ben holds A… but Ann's "
              "radio now uses AB…: Ann's radio was re-flashed or reset. Ben's radio must forget "
              "the old one: accept the new key, or remove Ann from the node list and exchange "
              "keys again.",
              kIHave, kShared, kNoMessages}},
        Case{"ChannelKeysDiffer",
             [](File& m, File& t) {
                 // "Solo" is in my file alone and brings nothing. My unnamed channel has no
                 // partner in theirs, so no channel is shared in the end.
                 m.channels = {{1, "Team", "SECONDARY", "bbbb1111"}, {0, "", "PRIMARY", "x"},
                               {2, "Solo", "SECONDARY", "cccc2222"}};
                 // Theirs has "Team" twice with different keys. One finding comes of it, with the
                 // key of the first.
                 t.channels = {{3, "Team", "SECONDARY", "aaaa0000"},
                               {4, "Team", "SECONDARY", "dddd3333"}};
             },
             {kTheyHave, kIHave,
              "chan-Team problem Channel \"Team\" has different keys | Same name, but your key "
              "fingerprint is bbbb1111 and theirs is aaaa0000: you can't read each other's "
              "messages there.",
              kNone, kNoMessages}},
        Case{"SharedChannelsJoined",
             [](File& m, File& t) {
                 // Channels are paired by name and key, not by their place: "Team" is number 1
                 // here and 2 there. The two files list them in opposite order, and the text
                 // follows mine.
                 m.channels = {{0, "", "PRIMARY", "default 1"}, {1, "Team", "SECONDARY", "k"}};
                 t.channels = {{2, "Team", "SECONDARY", "k"}, {0, "", "PRIMARY", "default 1"}};
             },
             {kTheyHave, kIHave,
              "shared ok Channels you share | unnamed (your 0, their 0), Team (your 1, their 2)",
              kNoMessages}},
        Case{"TheirsWithoutChannels",
             [](File&, File& t) { t.channels.clear(); },
             {kTheyHave, kIHave, kNone, kNoMessages}},
        Case{"HopsAtTheLimit",
             [](File& m, File&) { m.about->hopsAway = 3; },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"HopsBeyondTheirLimit",
             [](File& m, File& t) {
                 // The lower limit decides: 4 hops fit within my 5 but not within their 3. The
                 // case before has 3 hops with limits of 3 and gets no finding, so reaching the
                 // limit exactly is still fine.
                 m.about->hopsAway = 4;
                 m.radio.hopLimit = 5;
                 t.radio.hopLimit = 3;
             },
             {kTheyHave, kIHave, kShared,
              "hops problem You're 4 hops apart | But the hop limits are 5 (yours) and 3 (theirs): "
              "messages run out of hops before arriving. Raise the lower one.",
              kNoMessages}},
        Case{"TheirListNotFull",
             [](File&, File& t) { t.radio.nodeCount = 79; },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"TheirListFull",
             [](File&, File& t) { t.radio.nodeCount = 80; },
             {kTheyHave, kIHave, kShared,
              "theirList warn Ben's node list is full | Their radio knows 80 nodes and hasn't "
              "favourited you, so it may drop your key when busy. Ask them to favourite you.",
              kNoMessages}},
        Case{"TheirListFullButFavourite",
             [](File&, File& t) {
                 // Far beyond the 80 nodes at which the warning starts, but a favourite isn't
                 // dropped, so there is nothing to warn about.
                 t.radio.nodeCount = 500;
                 t.about->favorite = true;
             },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"TwoDaysOld",
             [](File& m, File&) { m.created = kT + 172'800'000; },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"OlderThanTwoDays",
             [](File& m, File&) { m.created = kT + 172'800'001; },
             {kTheyHave, kIHave, kShared, kNoMessages,
              "old info Their file is a few days old | Settings and keys may have changed since. "
              "Ask for a fresh one."}},
        Case{"TimesAtTheEndsSaturate",
             [](File& m, File& t) {
                 // The difference doesn't fit into 64 bits. Wrapped round it would be -1, which
                 // looks like a newer file, so it has to stop at the largest value and count as
                 // old.
                 m.created = std::numeric_limits<std::int64_t>::max();
                 t.created = std::numeric_limits<std::int64_t>::min();
             },
             {kTheyHave, kIHave, kShared, kNoMessages,
              "old info Their file is a few days old | Settings and keys may have changed since. "
              "Ask for a fresh one."}},
        Case{"NewerFileNeverOld",
             [](File& m, File& t) {
                 // The other way round: their file is the newer one by as much as can be. Only a
                 // file older than mine is called old, so the size of the difference alone must
                 // not decide.
                 m.created = std::numeric_limits<std::int64_t>::min();
                 t.created = std::numeric_limits<std::int64_t>::max();
             },
             {kTheyHave, kIHave, kShared, kNoMessages}},
        Case{"ReceivedListsDontCount",
             [](File& m, File& t) {
                 // Neither side has sent anything, so there is nothing to pair and the advice to
                 // send messages stays.
                 m.received = {{1, kT, false, std::nullopt, std::nullopt}};
                 t.received = m.received;
             },
             {kTheyHave, kIHave, kShared, kNoMessages}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagCompare, RowsSideBySide) {
    File mine = ann();
    File theirs = ben();
    theirs.radio.txEnabled = false;
    theirs.radio.licensed = true;
    // The largest unsigned 64-bit number has to print in full; read as a signed number it would
    // come out as -1.
    theirs.radio.nodeCount = 18'446'744'073'709'551'615u;
    theirs.radio.frequencyOffset = -3.0f;
    // A value that isn't a number has to print as "NaN" and count as different.
    mine.radio.frequencyOffset = std::nanf("");
    const auto c = diag_compare_configs(mine, theirs);
    EXPECT_EQ(c.mine, "Ann");
    EXPECT_EQ(c.theirs, "Ben");
    // The two flags are `mustMatch` and then `same`. Only the first four rows must match.
    // Transmitting switched off on one side is a plain difference here, although it has a finding
    // of its own.
    const std::vector<ComparisonRow> rows = {
        {"Region", "EU_868", "EU_868", true, true},
        {"Preset", "LONG_FAST", "LONG_FAST", true, true},
        {"Frequency slot", "0", "0", true, true},
        {"Frequency offset", "NaN Hz", "-3 Hz", true, false},
        {"Transmit", "on", "off", false, false},
        {"Hop limit", "3", "3", false, true},
        {"Firmware", "2.7.0", "2.7.0", false, true},
        {"Hardware", "RAK4631", "RAK4631", false, true},
        {"Role", "CLIENT", "CLIENT", false, true},
        {"Relaying", "ALL", "ALL", false, true},
        {"Licensed (no encryption)", "false", "true", false, false},
        {"Nodes in the list", "10", "18446744073709551615", false, false}};
    EXPECT_EQ(c.rows, rows);
    // The offset is printed with the fewest digits that still name the same float, and never with
    // an exponent. The float nearest to 123456789 is really 123456792, and 123456790 is the
    // shortest text that leads back to it.
    EXPECT_EQ(frequency_offset_text(0.1f), "0.1 Hz");
    EXPECT_EQ(frequency_offset_text(1e-7f), "0.0000001 Hz");
    EXPECT_EQ(frequency_offset_text(123456789.0f), "123456790 Hz");
}

// Shortens the lists below to what differs between messages: id, time and what the sender saw.
Sent sent(std::uint32_t id, std::int64_t time, const char* outcome) {
    return Sent{id, time, false, outcome, std::nullopt};
}

// Goes through every way a message can be judged, then checks the order of the list and the sums
// in the two findings.
TEST(DiagCompare, MessagesPairedWithWhatArrived) {
    File mine = ann();
    File theirs = ben();
    const std::int64_t end = kT + 100'000;
    // The span is widened by 60 s at both ends, so it covers kT - 60 s to end + 60 s, both ends
    // included.
    theirs.listening = {{kT, end}};
    // The arrival times are 0 and play no part: messages are paired by id alone. Id 12 is listed
    // twice, which doesn't raise the count of what arrived.
    theirs.received = {{11, 0, false, std::nullopt, std::nullopt},
                       {12, 0, false, std::nullopt, std::nullopt},
                       {12, 0, false, std::nullopt, std::nullopt}};
    mine.sent = {sent(11, end + 70'000, "confirmed"),   // received and confirmed
                 sent(12, kT - 60'000, "unconfirmed"),  // received, the answer lost
                 sent(13, end + 60'000, "failed"),      // at the span's widened end: lost
                 sent(14, end + 60'001, "waiting"),     // no telling
                 sent(15, kT - 5, "confirmed"),         // their radio confirmed it
                 sent(12, kT, "unconfirmed")};          // the same id again
    // My file lists nothing as received, but the sender saw a confirmation, and that is proof
    // enough of arrival.
    theirs.sent = {sent(21, end + 60'000, "confirmed")};
    const auto c = diag_compare_configs(mine, theirs);
    std::vector<std::string> got;
    for (const auto& m : c.messages)
        got.push_back(m.direction + " " + std::to_string(m.packetId) + " " + m.senderSaw + " " +
                      (m.arrived ? (*m.arrived ? "true" : "false") : "null"));
    // Both directions are merged by time. Messages 13 and 21 were sent at the same moment, and the
    // outgoing one comes first.
    EXPECT_EQ(got, (std::vector<std::string>{"out 12 unconfirmed true", "out 15 confirmed true",
                                             "out 12 unconfirmed true", "out 13 failed false",
                                             "in 21 confirmed true", "out 14 waiting null",
                                             "out 11 confirmed true"}));
    const auto all = lines(c);
    // Two lines on keys and one on channels come first; the two on messages take the place of the
    // advice to send some.
    ASSERT_EQ(all.size(), 5u);
    // Message 14 can't be judged, which leaves five. Of these 11, 15 and both entries of 12
    // arrived, making 4; 13 was lost, and the two entries of 12 are the ones that arrived
    // unconfirmed.
    EXPECT_EQ(all[3],
              "match-out warn 4 of 5 messages from Ann reached Ben | 1 never arrived: lost on the "
              "way there. 2 arrived but Ann's radio never got the confirmation: the answers were "
              "lost on the way back. So \"not confirmed\" doesn't always mean \"not delivered\"; "
              "the return path is the weak one. 1 more were sent while Ben's Vantrel wasn't "
              "connected, so there's no telling.");
    EXPECT_EQ(all[4], "match-in ok 1 of 1 messages from Ben reached Ann");
}

// A file about a third radio lists what its radio sent to that one: none of it reached you.
TEST(DiagCompare, MessagesToAThirdRadioAreNotCounted) {
    File mine = ann();
    File theirs = ben();
    theirs.about->num = 3;
    theirs.sent = {sent(21, kT, "confirmed"), sent(22, kT, "unconfirmed")};
    // The same id as one of their messages, so a pairing made without asking whom the file is
    // about would find a match here.
    mine.received = {{22, kT, false, std::nullopt, std::nullopt}};
    const auto c = diag_compare_configs(mine, theirs);
    EXPECT_TRUE(c.messages.empty());
    const auto all = lines(c);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.front().starts_with("otherRadio warn")) << all.front();
    for (const std::string& f : all) EXPECT_FALSE(f.starts_with("match-")) << f;
    // With their messages set aside and none of my own, the comparison ends as if nothing had been
    // sent.
    EXPECT_EQ(all.back(), kNoMessages);
}

TEST(DiagCompare, EveryMessageUnknown) {
    File mine = ann();
    File theirs = ben();
    theirs.sent = {sent(1, kT, "waiting"), sent(2, kT, "failed")};
    std::vector<MessageMatch> messages;
    // My file has no listening spans and neither message was confirmed, so nothing can be said
    // about either. The finding then has its own text instead of "0 of 0".
    const auto f = match_messages("in", theirs.sent, mine, "Ben", "Ann", messages);
    ASSERT_TRUE(f);
    EXPECT_EQ(line(*f),
              "match-in info Can't tell whether Ben's 2 messages reached Ann | Ann's Vantrel "
              "wasn't connected to their radio when they were sent, so it couldn't note them. "
              "Keep Vantrel connected on both sides while testing.");
    // An empty list gives no finding and adds nothing, while the two entries of the call before
    // stay: match_messages() appends to the list it is given.
    EXPECT_FALSE(match_messages("out", mine.sent, theirs, "Ann", "Ben", messages));
    EXPECT_EQ(messages.size(), 2u);
}

TEST(DiagCompare, SpansAtTheEndsOfTimeSaturate) {
    File receiver = ben();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Widening the first two spans by 60 s would go past the ends of the number range, so the sums
    // have to stop there. The third becomes 5 - 60'000 = -59'995 to 1 + 60'000 = 60'001, which is
    // a usable span although its start is after its end.
    receiver.listening = {
        {kMin, kMin}, {kMax, kMax}, {5, 1}};  // the last one ends before it starts
    std::vector<MessageMatch> messages;
    // One message at each end of time, one inside the odd span, and one at -60'000, which is 5 ms
    // before that span begins.
    const std::vector<Sent> list = {sent(1, kMin, "failed"), sent(2, kMax, "failed"),
                                    sent(3, 3, "failed"), sent(4, -60'000, "failed")};
    (void)match_messages("out", list, receiver, "Ann", "Ben", messages);
    ASSERT_EQ(messages.size(), 4u);
    // An empty optional isn't equal to false, so these lines do tell "never arrived" from "no
    // telling".
    EXPECT_EQ(messages[0].arrived, false);
    EXPECT_EQ(messages[1].arrived, false);
    EXPECT_EQ(messages[2].arrived, false);         // within 5 - 60 s .. 1 + 60 s
    EXPECT_EQ(messages[3].arrived, std::nullopt);  // 5 - 60 s is after it
}

// Fixes the text form of the answer: the order of the members, the escaped quote in a name, a
// negative time, and null where it isn't known whether a message arrived.
TEST(DiagCompare, AnswerText) {
    Comparison c;
    c.mine = "A\"";
    c.theirs = "!000000ab";
    // `same` isn't passed in; it is worked out from the two texts, which differ here.
    push_comparison_row(c.rows, "Region", "EU_868", "US", true);
    c.findings = {make_finding("shared", FindingLevel::ok, "Channels you share", "x")};
    c.messages = {MessageMatch{"out", 7, -1, "waiting", std::nullopt},
                  MessageMatch{"in", 8, 2, "confirmed", true}};
    EXPECT_EQ(comparison_to_json(c),
              R"({"mine":"A\"","theirs":"!000000ab","rows":[{"label":"Region","mine":"EU_868",)"
              R"("theirs":"US","mustMatch":true,"same":false}],"findings":[{"id":"shared",)"
              R"("level":"ok","title":"Channels you share","detail":"x","fix":null,)"
              R"("fixLabel":null,"commands":[],"link":null}],"messages":[{"direction":"out",)"
              R"("packetId":7,"time":-1,"senderSaw":"waiting","arrived":null},{"direction":"in",)"
              R"("packetId":8,"time":2,"senderSaw":"confirmed","arrived":true}]})");
    File nameless = ann();
    // Without a name the label is the radio's number in eight hexadecimal digits: 171 is ab,
    // filled up with zeros.
    nameless.radio.name = "";
    nameless.radio.num = 171;
    EXPECT_EQ(file_label(nameless), "!000000ab");
}

}  // namespace
}  // namespace vantrel::diagnostics
