// diag_export and diag_compare through the dispatcher: two simulated radios that talked to each
// other export their files and one compares the other's; bad and hostile files are refused
// before the radio is asked.
#include "diagnostics/commands/diag_file_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "delivery/delivery.h"
#include "diagnostics/diag_file.h"
#include "store/records.h"
#include "support/command_scenario.h"

namespace vantrel::diagnostics {
namespace {

using namespace std::chrono_literals;
using delivery::DeliveryEvent;

// Times are in milliseconds. The messages and listening spans of both radios are placed backwards
// from this moment, and the times in the golden text follow from it: 40 hours earlier is
// 1699856000000.
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::uint32_t kAlice = 0xA1;
constexpr std::uint32_t kBob = 0xB2;

// A folder of its own under the test's build folder: the files here may be large (sparse).
class Scratch {
  public:
    // mkdtemp fills in the X's inside the string it is given, so it needs a writable buffer, and
    // path_ can be taken from that string only after the call.
    Scratch() {
        std::filesystem::create_directories(VANTREL_DIAG_SCRATCH);
        std::string pattern = std::string(VANTREL_DIAG_SCRATCH) + "/run-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        // The form with an error code doesn't throw, since an exception leaving a destructor would
        // end the whole test program.
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name, const std::string& content) const {
        const auto p = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller hands the path to a command.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Gives a name without creating anything, so it also serves for files that must not exist. An
    // empty name gives the scratch folder itself.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A file that can't be opened gives an empty text, which then shows up as a parse failure in the
// caller.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A command scenario that a test can create as a local variable, so that one test can play two
// radios in turn. The test framework doesn't run the hooks of an object made this way, which is
// why each test calls TearDown itself.
struct Side : vantrel::testing::CommandScenario {
    Side() { register_diag_file_commands(table); }
    // The framework leaves this method abstract; an empty body is needed to create a Side
    // directly.
    void TestBody() override {}

    // Needs an open history, so the tests call mesh() with a node number before they store
    // anything.
    store::Store& store() { return *zozi::current_store(*history); }

    // Stores a message sent by this side's own node together with what became of it. The result
    // type is void because the ASSERT macros return from the enclosing function; a failure
    // therefore leaves this helper, not the calling test.
    void delivery(std::uint32_t id, std::uint32_t to, std::int64_t time,
                  std::vector<DeliveryEvent> events) {
        delivery::DeliveryRecord r;
        r.packet_id = id;
        r.from_node = own();
        r.to_node = to;
        r.port = 1;
        r.time = time;
        r.hop_limit = 3;
        r.events = std::move(events);
        ASSERT_TRUE(delivery::insert_delivery(store(), r).ok());
    }
    // Stores that this side received a message from another node. The comparison pairs it with the
    // sender's delivery by packet id, so both sides must use the same id. SNR and hops may be
    // missing.
    void receipt(std::uint32_t id, std::uint32_t from, std::int64_t time, std::optional<float> snr,
                 std::optional<std::uint32_t> hops) {
        ASSERT_TRUE(store::insert_receipt(store(), id, from, time, 1, false, snr, hops).ok());
    }
    // Records one closed span in which this side was connected. The comparison needs it to tell a
    // lost message from one it can't judge: a message without a receipt counts as lost when its
    // time falls inside the receiver's span.
    void listened(std::int64_t start, std::int64_t end) {
        ASSERT_TRUE(store::listening_begin(store(), start).ok());
        ASSERT_TRUE(store::listening_end(store(), end).ok());
    }
};

sim::SimNode named(std::uint32_t num, const char* name, std::uint32_t hops_away) {
    sim::SimNode n;
    n.num = num;
    n.long_name = name;
    // The short name is the first two bytes, so names are expected to be plain ASCII.
    n.short_name = std::string(name).substr(0, 2);
    n.hops_away = hops_away;
    return n;
}

// Alice's radio: a full node list, Bob two hops away, the channels "" and Team.
sim::SimConfig alice_radio() {
    sim::SimConfig c;
    c.own = named(kAlice, "Alice", 0);
    // With Bob and the own node these 80 make 82, the count expected in the export and the one
    // behind the finding that Alice's list is full.
    c.nodes = sim::make_nodes(80);
    // Alice sees Bob 2 hops away while Bob's radio says 4 for her. The comparison made on Bob's
    // side reports his own figure, 4.
    c.nodes.push_back(named(kBob, "Bob", 2));
    c.channel_names = {"", "Team"};
    return c;
}

// Bob's radio: old firmware, hop limit 2, Alice four hops away, its Team under another key.
sim::SimConfig bob_radio() {
    sim::SimConfig c;
    c.own = named(kBob, "Bob", 0);
    c.nodes = {named(kAlice, "Alice", 4)};
    // Team sits at index 2 here and at index 1 on Alice's radio, so the channels have to be paired
    // by name and not by position.
    c.channel_names = {"", "Ops", "Team"};
    // Below 2.5, the version at which the firmware finding draws the line; Alice's 2.8.0.sim is
    // above it.
    c.firmware_version = "2.4.3";
    // Less than the 4 hops to Alice, as is her limit of 3, so the comparison reports that messages
    // run out of hops.
    c.hop_limit = 2;
    return c;
}

// The exact answer of diag_compare on Bob's side, compared as text, so the order of fields, rows
// and findings counts too. The messages of both directions are merged by time, oldest first. KEY1
// and KEY2 are replaced by the key ids from the two exported files before the comparison. The raw
// strings use ~ as delimiter because the text itself contains a closing bracket followed by a
// quote, as in "Licensed (no encryption)".
const char kGoldenComparison[] =
    R"~({"mine":"Bob","theirs":"Alice","rows":[)~"
    R"~({"label":"Region","mine":"EU_868","theirs":"EU_868","mustMatch":true,"same":true},)~"
    R"~({"label":"Preset","mine":"LONG_FAST","theirs":"LONG_FAST","mustMatch":true,"same":true},)~"
    R"~({"label":"Frequency slot","mine":"0","theirs":"0","mustMatch":true,"same":true},)~"
    R"~({"label":"Frequency offset","mine":"0 Hz","theirs":"0 Hz","mustMatch":true,"same":true},)~"
    R"~({"label":"Transmit","mine":"on","theirs":"on","mustMatch":false,"same":true},)~"
    R"~({"label":"Hop limit","mine":"2","theirs":"3","mustMatch":false,"same":false},)~"
    R"~({"label":"Firmware","mine":"2.4.3","theirs":"2.8.0.sim","mustMatch":false,"same":false},)~"
    R"~({"label":"Hardware","mine":"RAK4631","theirs":"RAK4631","mustMatch":false,"same":true},)~"
    R"~({"label":"Role","mine":"CLIENT","theirs":"CLIENT","mustMatch":false,"same":true},)~"
    R"~({"label":"Relaying","mine":"ALL","theirs":"ALL","mustMatch":false,"same":true},)~"
    R"~({"label":"Licensed (no encryption)","mine":"false","theirs":"false","mustMatch":false,)~"
    R"~("same":true},)~"
    R"~({"label":"Nodes in the list","mine":"2","theirs":"82","mustMatch":false,"same":false}],)~"
    R"~("findings":[)~"
    R"~({"id":"firmware","level":"problem","title":"Only one radio has end-to-end encrypted )~"
    R"~(messages","detail":"Bob is on firmware 2.4.3 and Alice on 2.8.0.sim. Before 2.5, direct )~"
    R"~(messages aren't end-to-end encrypted and key problems go unreported; update the older )~"
    R"~(one.","fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"keyTheyHave","level":"ok","title":"Alice's radio has Bob's current key",)~"
    R"~("detail":"","fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"keyIHave","level":"ok","title":"Bob's radio has Alice's current key","detail":"",)~"
    R"~("fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"chan-Team","level":"problem","title":"Channel \"Team\" has different keys",)~"
    R"~("detail":"Same name, but your key fingerprint is KEY2 and theirs is KEY1: you can't read )~"
    R"~(each other's messages there.","fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"shared","level":"ok","title":"Channels you share","detail":"unnamed (your 0, )~"
    R"~(their 0)","fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"hops","level":"problem","title":"You're 4 hops apart","detail":"But the hop )~"
    R"~(limits are 2 (yours) and 3 (theirs): messages run out of hops before arriving. Raise the )~"
    R"~(lower one.","fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"theirList","level":"warn","title":"Alice's node list is full","detail":"Their )~"
    R"~(radio knows 82 nodes and hasn't favourited you, so it may drop your key when busy. Ask )~"
    R"~(them to favourite you.","fix":null,"fixLabel":null,"commands":[],"link":null},)~"
    R"~({"id":"match-out","level":"warn","title":"1 of 2 messages from Bob reached Alice",)~"
    R"~("detail":"1 never arrived: lost on the way there. ","fix":null,"fixLabel":null,)~"
    R"~("commands":[],"link":null},)~"
    R"~({"id":"match-in","level":"warn","title":"2 of 3 messages from Alice reached Bob",)~"
    R"~("detail":"1 never arrived: lost on the way there. 1 arrived but Alice's radio never got )~"
    R"~(the confirmation: the answers were lost on the way back. So \"not confirmed\" doesn't )~"
    R"~(always mean \"not delivered\"; the return path is the weak one. 1 more were sent while )~"
    R"~(Bob's Vantrel wasn't connected, so there's no telling.","fix":null,"fixLabel":null,)~"
    R"~("commands":[],"link":null},)~"
    R"~({"id":"old","level":"info","title":"Their file is a few days old","detail":"Settings and )~"
    R"~(keys may have changed since. Ask for a fresh one.","fix":null,"fixLabel":null,)~"
    R"~("commands":[],"link":null}],)~"
    R"~("messages":[)~"
    R"~({"direction":"in","packetId":104,"time":1699856000000,"senderSaw":"failed","arrived":null},)~"
    R"~({"direction":"in","packetId":101,"time":1699992800000,"senderSaw":"confirmed","arrived":true},)~"
    R"~({"direction":"out","packetId":201,"time":1699994600000,"senderSaw":"confirmed",)~"
    R"~("arrived":true},)~"
    R"~({"direction":"in","packetId":102,"time":1699996400000,"senderSaw":"unconfirmed",)~"
    R"~("arrived":true},)~"
    R"~({"direction":"in","packetId":103,"time":1699997000000,"senderSaw":"failed","arrived":false},)~"
    R"~({"direction":"out","packetId":202,"time":1699998200000,"senderSaw":"unconfirmed",)~"
    R"~("arrived":false}]})~";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on from the place just replaced, so `to` must not contain `from`, or the
    // loop would find it again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to);
    return text;
}

// Alice exports first, then Bob, on a later clock, exports his own file and compares hers with his
// stored history. The packet ids link the sides: 101 to 104 go from Alice to Bob, 201 and 202 from
// Bob to Alice, and each case of arrived, lost and untold occurs at least once.
TEST(DiagFileCommands, TwoRadiosThatTalkedCompareTheirFiles) {
    Scratch scratch;
    const std::string alice_file = scratch.path("alice.json");
    const std::string bob_file = scratch.path("bob.json");
    std::string alice_text;
    {
        Side alice;
        alice.connect(alice_radio());
        alice.mesh(kAlice);
        alice.delivery(101, kBob, kT0 - 2 * kHour,
                       {{.t = 1, .kind = delivery::DeliveryKind::handed},
                        {.t = 2, .kind = delivery::DeliveryKind::confirmed}});
        // Bob stores a receipt for this one, so it arrived although Alice saw no confirmation. It
        // is the message behind the remark about the weak return path.
        alice.delivery(102, kBob, kT0 - kHour,
                       {{.t = 1, .kind = delivery::DeliveryKind::handed},
                        {.t = 2, .kind = delivery::DeliveryKind::no_confirmation}});
        // Sent while Bob was listening and without a receipt on his side, so it counts as lost.
        alice.delivery(103, kBob, kT0 - 50 * kMin,
                       {{.t = 1, .kind = delivery::DeliveryKind::error, .code = "NO_ROUTE"}});
        // Inside Alice's 7-day window but long before Bob's listening span, which starts 3 hours
        // before kT0. Whether it arrived is therefore given as null, and it isn't among the 3
        // messages that are counted.
        alice.delivery(104, kBob, kT0 - 40 * kHour,
                       {{.t = 1, .kind = delivery::DeliveryKind::refused}});
        // Not addressed to Bob, so it must be absent from the exported list of sent messages.
        alice.delivery(105, 0xFFFFFFFF, kT0 - kHour,
                       {{.t = 1, .kind = delivery::DeliveryKind::handed}});
        alice.receipt(201, kBob, kT0 - 90 * kMin, 6.5f, 0);
        alice.receipt(300, 0x99, kT0 - 90 * kMin, std::nullopt, std::nullopt);  // someone else
        // Covers both of Bob's messages, at 90 and 30 minutes before kT0. 201 has a receipt and
        // arrived; 202 has none and is counted as lost.
        alice.listened(kT0 - 3 * kHour, kT0 - 10 * kMin);
        EXPECT_EQ(
            alice.run_waiting("diag_export", {{"node", kBob}, {"days", 7}, {"path", alice_file}}),
            "null");
        // Kept outside the block, because Alice's side is gone by the time the text is examined.
        alice_text = read_text(alice_file);
        alice.TearDown();
    }
    auto alice_doc = diag_file_from_json(alice_text);
    ASSERT_TRUE(alice_doc.ok()) << alice_doc.message();
    // Checked as a lower bound; the window's start is then measured from the created time in the
    // file and not from kT0.
    EXPECT_GE(alice_doc->created, kT0);
    EXPECT_EQ(alice_doc->since, alice_doc->created - std::int64_t{7} * 86'400'000);
    EXPECT_EQ(alice_doc->radio.name, "Alice");
    EXPECT_EQ(alice_doc->radio.publicKey, "oaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaE=");
    EXPECT_EQ(alice_doc->radio.nodeCount, 82u);
    ASSERT_EQ(alice_doc->channels.size(), 2u);
    EXPECT_EQ(alice_doc->channels[0], (ChannelPart{0, "", "PRIMARY", "default 1"}));
    ASSERT_TRUE(alice_doc->about);
    EXPECT_EQ(alice_doc->about->name, "Bob");
    EXPECT_EQ(alice_doc->about->hopsAway, 2u);
    // Newest first: 50 minutes, 1 hour, 2 hours and 40 hours before kT0. The refused message and
    // the one with an error both come out as "failed", the first without a code.
    EXPECT_EQ(alice_doc->sent,
              (std::vector<Sent>{{103, kT0 - 50 * kMin, false, "failed", "NO_ROUTE"},
                                 {102, kT0 - kHour, false, "unconfirmed", std::nullopt},
                                 {101, kT0 - 2 * kHour, false, "confirmed", std::nullopt},
                                 {104, kT0 - 40 * kHour, false, "failed", std::nullopt}}));
    // Packet 300 came from a node other than the one asked about and is left out.
    EXPECT_EQ(alice_doc->received, (std::vector<Received>{{201, kT0 - 90 * kMin, false, 6.5f, 0}}));
    EXPECT_EQ(alice_doc->listening,
              (std::vector<ListeningPair>{{kT0 - 3 * kHour, kT0 - 10 * kMin}}));
    // The checks are only required to be there; their content isn't fixed by this test.
    EXPECT_FALSE(alice_doc->checks.empty());

    // Bob looks three days later.
    Side bob;
    // Three days on, Alice's file is old enough for the finding about its age, and Bob's own
    // messages have dropped out of a one-day window.
    bob.clock = std::make_shared<runtime::ManualClock>(kT0 + 72 * kHour);
    bob.connect(bob_radio());
    bob.mesh(kBob);
    bob.delivery(201, kAlice, kT0 - 90 * kMin,
                 {{.t = 1, .kind = delivery::DeliveryKind::confirmed}});
    bob.delivery(202, kAlice, kT0 - 30 * kMin,
                 {{.t = 1, .kind = delivery::DeliveryKind::no_confirmation}});
    bob.receipt(101, kAlice, kT0 - 2 * kHour, 4.0f, 3);
    // A receipt without SNR or hops still proves that the message arrived.
    bob.receipt(102, kAlice, kT0 - kHour, std::nullopt, std::nullopt);
    bob.listened(kT0 - 3 * kHour, kT0 - 5 * kMin);
    EXPECT_EQ(bob.run_waiting("diag_export", {{"node", kAlice}, {"days", 0}, {"path", bob_file}}),
              "null");
    auto bob_doc = diag_file_from_json(read_text(bob_file));
    ASSERT_TRUE(bob_doc.ok()) << bob_doc.message();
    EXPECT_EQ(bob_doc->since, bob_doc->created - 24 * kHour);  // a window of one day
    // Bob's two messages are about 72 hours old and so outside the one-day window. The comparison
    // below still lists both, so it doesn't depend on the window of this export.
    EXPECT_TRUE(bob_doc->sent.empty());

    ASSERT_EQ(alice_doc->channels.size(), 2u);
    // Guards the access to channels[2] below; ASSERT ends the test here if the list is shorter.
    ASSERT_TRUE(bob_doc->channels.size() == 3u);
    // The key ids are read from the files, so the golden text needn't fix them; the finding for
    // Team still requires each id in its proper place.
    const std::string golden =
        replace_all(replace_all(kGoldenComparison, "KEY1", alice_doc->channels[1].keyId), "KEY2",
                    bob_doc->channels[2].keyId);
    EXPECT_EQ(bob.run_waiting("diag_compare", {{"path", alice_file}}), golden);
    bob.TearDown();
}

struct Refusal {
    const char* name;
    // A function and not a ready path, because the table is built when the tests are registered,
    // before a scratch folder exists. The test calls it with its own folder.
    std::function<std::string(const Scratch&)> make;  // gives the path
    std::string error;                                // "{}" stands for the path
};

// Makes the framework show a row by its name in messages; without it the object would be printed
// as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class DiagCompareRefuses : public ::testing::TestWithParam<Refusal> {};

// The smallest document these tests use that gets past the file checks: the tag, version 1 and a
// radio with a number. The fields left out don't make the reader refuse it.
const std::string kValid = R"({"format":"vantrel-diagnostics","version":1,"radio":{"num":5}})";

// Neither a radio nor a history is there, so an error about the file shows that it was checked
// before them. The last row proves the order from the other end: a valid file gets as far as "No
// radio connected", which also places the radio check ahead of the history check.
TEST_P(DiagCompareRefuses, BeforeAskingTheRadio) {
    Scratch scratch;
    Side side;
    side.no_radio();
    side.mesh(std::nullopt);
    const std::string path = GetParam().make(scratch);
    EXPECT_EQ(side.run_waiting("diag_compare", {{"path", path}}),
              "error: " + replace_all(GetParam().error, "{}", path));
    side.TearDown();
}

// Each row expects the complete message, including the position at which reading stopped. A byte
// order mark isn't skipped: it is refused at column 1 as an unexpected value.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagCompareRefuses,
    ::testing::Values(
        Refusal{"Empty", [](const Scratch& s) { return s.file("a.json", ""); },
                "Not a Vantrel diagnostic file (EOF while parsing a value at line 1 column 0)"},
        Refusal{"ByteOrderMark",
                [](const Scratch& s) { return s.file("a.json", "\xEF\xBB\xBF{}"); },
                "Not a Vantrel diagnostic file (expected value at line 1 column 1)"},
        Refusal{"NoTag", [](const Scratch& s) { return s.file("a.json", "{}"); },
                "Not a Vantrel diagnostic file"},
        Refusal{"OtherTag",
                [](const Scratch& s) {
                    // Differs from the right tag in the capital V alone, so the tag is compared
                    // with case.
                    return s.file("a.json", R"({"format":"Vantrel-diagnostics"})");
                },
                "Not a Vantrel diagnostic file"},
        Refusal{"Version2",
                [](const Scratch& s) {
                    return s.file("a.json", R"({"format":"vantrel-diagnostics","version":2})");
                },
                "This file is from a newer Vantrel (format 2); update to read it"},
        Refusal{"Version4294967295",
                [](const Scratch& s) {
                    // The version stands before the format here, so the order of the fields makes
                    // no difference. The number is the largest that 32 unsigned bits hold and must
                    // appear unchanged in the message.
                    return s.file("a.json",
                                  R"({"version":4294967295,"format":"vantrel-diagnostics"})");
                },
                "This file is from a newer Vantrel (format 4294967295); update to read it"},
        Refusal{"NotUtf8",
                [](const Scratch& s) { return s.file("a.json", "{\"format\":\"\xC3\"}"); },
                "Couldn't read {}: it isn't UTF-8 text"},
        Refusal{"Missing", [](const Scratch& s) { return s.path("none.json"); },
                "Couldn't read {}: it doesn't exist"},
        Refusal{"Folder", [](const Scratch& s) { return s.path(""); },
                "Couldn't read {}: it is a folder"},
        Refusal{"DeepNestingNeverClosed",
                [](const Scratch& s) {
                    // The text before the brackets is 36 characters long, so after a million
                    // brackets the closing brace stands at column 1000037, the position in the
                    // message. The reader has to get through that depth without exhausting the
                    // stack.
                    return s.file("a.json", R"({"format":"vantrel-diagnostics","x":)" +
                                                std::string(1'000'000, '[') + "}");
                },
                "Not a Vantrel diagnostic file (expected value at line 1 column 1000037)"},
        Refusal{"HugeNumber",
                [](const Scratch& s) {
                    // The 29 characters up to and including the 1, plus 400 zeros, give column
                    // 429. The value, 10 to the power of 400, is beyond what a double can hold.
                    return s.file("a.json", R"({"radio":{"frequencyOffset":1)" +
                                                std::string(400, '0') + "}}");
                },
                "Not a Vantrel diagnostic file (number out of range at line 1 column 429)"},
        Refusal{"TooLarge",
                [](const Scratch& s) {
                    // One byte over 32 MiB, taking no room: refused by its size before a byte
                    // is read.
                    const std::string p = s.path("big.json");
                    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    EXPECT_GE(fd, 0);
                    // 32 << 20 is 33554432, the limit named in the message, so the file is exactly
                    // one byte over it.
                    EXPECT_EQ(::ftruncate(fd, (32 << 20) + 1), 0);
                    ::close(fd);
                    return p;
                },
                "Couldn't read {}: it is too large (more than 33554432 bytes)"},
        Refusal{"TooManySent",
                [](const Scratch& s) {
                    std::string text = R"({"format":"vantrel-diagnostics","sent":[{})";
                    // With the entry already written this makes 2001, one more than allowed. The
                    // first 42 characters and 2000 times 3 more give 6042, so column 6041 is the
                    // opening brace of the last entry: reading stops there and not at the end of
                    // the list.
                    for (int i = 0; i < 2'000; ++i) text += ",{}";
                    return s.file("a.json", text + "]}");
                },
                "Not a Vantrel diagnostic file (the list `sent` holds more than 2000 entries at "
                "line 1 column 6041)"},
        Refusal{"ValidButNoRadio", [](const Scratch& s) { return s.file("a.json", kValid); },
                "No radio connected"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes away one need at a time: first a connected radio without a history, then an open history
// without a radio. Each gives its own message.
TEST(DiagFileCommands, WithoutHistoryOrRadio) {
    Scratch scratch;
    {
        Side side;
        side.connect(alice_radio());
        side.mesh(std::nullopt);
        // The file is valid, so the refusal comes from the history and not from reading the file.
        EXPECT_EQ(side.run_waiting("diag_compare", {{"path", scratch.file("a.json", kValid)}}),
                  "error: This radio's history isn't open (locked, or not connected)");
        EXPECT_EQ(side.run_waiting("diag_export",
                                   {{"node", 1}, {"days", 1}, {"path", scratch.path("x.json")}}),
                  "error: This radio's history isn't open (locked, or not connected)");
        side.TearDown();
    }
    Side idle;
    idle.no_radio();
    idle.mesh(kAlice);
    EXPECT_EQ(idle.run_waiting("diag_export",
                               {{"node", 1}, {"days", 1}, {"path", scratch.path("x.json")}}),
              "error: No radio connected");
    // A refused export must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(scratch.path("x.json")));
    idle.TearDown();
}

// Covers where an export may be written: over an existing file, but not into a folder that is
// missing and not to a relative path.
TEST(DiagFileCommands, ExportReplacesAFileAndNamesAMissingFolder) {
    Scratch scratch;
    Side side;
    side.connect(alice_radio());
    side.mesh(kAlice);
    const std::string path = scratch.file("out.json", "old content, longer than nothing at all");
    EXPECT_EQ(side.run_waiting("diag_export", {{"node", kBob}, {"days", 31}, {"path", path}}),
              "null");
    // The new text has to parse as a whole, which it wouldn't with remains of the old content in
    // it.
    auto doc = diag_file_from_json(read_text(path));
    ASSERT_TRUE(doc.ok()) << doc.message();
    // The 31 days asked for are cut to 30. The factor must be 64 bits wide: 30 days are 2592000000
    // ms, more than a 32-bit int holds.
    EXPECT_EQ(doc->since, doc->created - std::int64_t{30} * 86'400'000);
    const std::string missing = scratch.path("no/such/folder.json");
    const std::string got =
        side.run_waiting("diag_export", {{"node", kBob}, {"days", 1}, {"path", missing}});
    EXPECT_EQ(got, "error: Couldn't write " + missing + ": its folder doesn't exist");
    // The missing folder isn't created on the way, so nothing may exist at that path afterwards.
    EXPECT_FALSE(std::filesystem::exists(missing));
    // A relative path would be written wherever the program was started.
    EXPECT_EQ(side.run_waiting("diag_export", {{"node", kBob}, {"days", 1}, {"path", "out.json"}}),
              "error: Couldn't save out.json: give its whole path, starting with /");
    // Looks in the test's own working directory, which is where a relative path would have ended
    // up.
    EXPECT_FALSE(std::filesystem::exists("out.json"));
    side.TearDown();
}

}  // namespace
}  // namespace vantrel::diagnostics
