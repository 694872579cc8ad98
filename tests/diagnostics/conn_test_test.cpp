// The connection test against the simulated radio on the manual clock: the events and the
// answer of a whole run, a node that doesn't answer, stop requests, one test at a time (the mark
// cleared however a test ends), the refusals, and the command with its plan argument.
#include "diagnostics/conn_test.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/fake_shell.h"
#include "diagnostics/commands/conn_test_commands.h"
#include "json/json_text.h"
#include "radio/requests.h"
#include "radio/requests_fixture.h"
#include "setup/mesh_state.h"
#include "store/tracks.h"
#include "support/dispatch.h"
#include "support/event_text.h"
#include "support/mesh_fixture.h"
#include "util/text.h"
#include "vault/temp_folder.h"
#include "zozi/mesh_requests.h"

namespace vantrel::diagnostics {
namespace {

using namespace std::chrono_literals;
using delivery::DeliveryEvent;
using delivery::DeliveryRecord;

// test_packets() tells the test's packets from other traffic by this port number alone, so
// anything else sent on the same port would be counted with them.
constexpr std::int32_t kTestPort = 256;

// The fixture joins the simulated radio, the history and the message layer. A test calls begin()
// first, starts a run with test() or by spawning conn_test_run() itself, moves the clock with
// advance() or finish(), then reads the events and the sent packets. test() goes through
// connection_test(), which checks the plan and takes the running mark. conn_test_run() goes past
// those refusals and returns a struct, for the situations the command would turn away.
struct ConnTest : radio::testing::RequestScenario {
    vault::testing::TempFolder folder;
    std::shared_ptr<zozi::History> history;
    std::shared_ptr<zozi::Zozi> zozi;
    // Guards `events`: the event sink is given the same mutex, and steps() holds it while it
    // copies and empties the list.
    std::mutex mutex;
    std::vector<std::string> events;
    // Handed to each run by this fixture, so a stop request or a running mark doesn't carry over
    // from one test to the next. The registered commands don't use these but the shared
    // conn_test_flags().
    ConnTestFlags flags;

    // Connected, with the radio's store open unless `with_store` is off.
    void begin(sim::SimConfig config = three_nodes(), bool with_store = true) {
        // The history comes first because the message layer is built on it. Taking its storage
        // away before that makes current_store() return null from the start, which is how a locked
        // or unopened history is imitated.
        history = vantrel::testing::test_history(folder.path(), io.get_executor(), clock);
        if (!with_store) history->storage = nullptr;
        zozi = std::make_shared<zozi::Zozi>(
            history, vantrel::testing::text_event_sink(events, mutex), clock);
        // Set before start(), which connects the radio. The inner lambda reads the member each
        // time it is called instead of holding a copy, so it doesn't keep the message layer alive
        // after TearDown() lets go of it.
        customize_env = [this](radio::RadioEnv& env) {
            setup::attach_mesh_hooks(env, [this] { return zozi; });
        };
        start(std::move(config));
        // ASSERT macros need a function returning void, and a failure here only leaves begin(),
        // not the test that called it: that test goes on with its next line.
        ASSERT_EQ(zozi::current_store(*history) != nullptr, with_store);
    }
    // The order matters: first the follow-ups run out on a clock that still has a radio, then the
    // scenario stops, then the message layer goes before the history it was built on. With both
    // pointers dropped, one save interval more on the clock lets a save timer still waiting come
    // due, and settle() runs what that wakes.
    void TearDown() override {
        // Delivery follow-ups still sleeping would hold the clock that holds their timers.
        if (radio)
            advance(zozi::ZoziTiming{}.followup_base + 7 * zozi::ZoziTiming{}.followup_per_hop,
                    10s);
        RequestScenario::TearDown();
        zozi.reset();
        history.reset();
        clock->advance(zozi::ZoziTiming{}.store_save.interval);
        settle();
    }

    // Starts the test as the command does, all refusals included, and gives the JSON answer as
    // text. It doesn't wait: the handle goes to finish(), or the test moves the clock itself.
    runtime::JoinHandle<Result<std::string>> test(ConnTestPlan plan) {
        return spawn(connection_test(zozi, radio, plan, flags));
    }
    // Moves the clock on until the task ends (at most `limit`).
    template <class T>
    Result<T> finish(runtime::JoinHandle<Result<T>> h, runtime::Duration limit = 120s) {
        // The limit is time on the manual clock, not real time: 120 s are at most 1200 steps of
        // 100 ms. The task is looked at before each step, so one that has already ended doesn't
        // move the clock. Small steps also keep other waiting tasks from being carried far past
        // their own deadlines.
        for (runtime::Duration done{}; done < limit && !h.finished(); done += 100ms) advance(100ms);
        // Two layers are taken apart here. No outcome at all becomes an ordinary error, so the
        // caller's check fails with a text instead of hanging; an outcome that holds an error
        // hands that error on.
        auto out = vantrel::testing::take_outcome(io, h, [this] { settle(); });
        if (!out) return fail("the task did not finish");
        if (!out->ok()) return out->error();
        return std::move(**out);
    }
    // Puts refusals and answers into one form, so that a single comparison shows both that a call
    // failed and with which words.
    static std::string text_of(const Result<std::string>& r) {
        return r ? *r : "error: " + r.message();
    }
    // The "connTest" events since the last call.
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.starts_with("connTest ")) out.push_back(e.substr(9));
        events.clear();
        return out;
    }
    struct Sent {
        std::uint32_t id;
        std::uint32_t to;
        std::uint32_t channel;
        std::string text;
    };
    // Looks through everything sent in this session, so the result grows from run to run. A test
    // with several runs has to subtract the count it had before, as StopRequests does.
    std::vector<Sent> test_packets() const {
        std::vector<Sent> out;
        for (const auto& p : sent_packets()) {
            // get_if gives null for a packet with another kind of payload, for example an
            // encrypted one; such packets are passed over.
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (d && d->portnum == kTestPort)
                out.push_back(
                    {p.id, p.to, p.channel, std::string(d->payload.begin(), d->payload.end())});
        }
        return out;
    }
    // Traceroutes use another port than the test packets, so an empty test_packets() doesn't prove
    // that nothing was sent. The refusals check both.
    std::size_t traceroutes_sent() const {
        std::size_t n = 0;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (d && d->portnum == proto::port_number(proto::PortNum::TRACEROUTE_APP)) ++n;
        }
        return n;
    }
};

// One packet as it appears inside an event, where the members are in alphabetical order. `hops_ms`
// is a ready piece of JSON such as "hops":null,"ms":0, because those two lie next to each other in
// that order. The final answer holds the same values in another order, so it can't share this
// text.
std::string packet_tree(std::uint32_t id, std::uint32_t to, const char* outcome,
                        const char* hops_ms) {
    return R"({"code":null,)" + std::string(hops_ms) + R"(,"outcome":")" + outcome +
           R"(","packetId":)" + std::to_string(id) + R"(,"title":"","to":)" + std::to_string(to) +
           "}";
}

// Follows one run with all its phases: the traceroute, three packets to the node, then three to
// the channel. With a start and an end for each, that makes 2 + 6 × 2 = 14 events.
TEST_F(ConnTest, AWholeRunAtHopLimitThree) {
    begin();
    const std::uint32_t target = node(1);  // one hop away, through node 0
    // The start time and the time of the trace are both expected to equal this value, and each
    // packet to take 0 ms. That works only because the manual clock stands still while the
    // simulated radio answers.
    const std::int64_t t0 = clock->unix_ms();
    auto h = test({.node = target, .packets = 3, .traceroute = true, .channel = 1});
    const auto answer = finish(h);
    ASSERT_TRUE(answer.ok()) << answer.message();

    const auto sent = test_packets();
    ASSERT_EQ(sent.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // The number starts again in the channel phase: the fifth packet (i = 4) says "2/3", since
        // 4 % 3 + 1 is 2.
        EXPECT_EQ(sent[i].text, "Vantrel connection test " + std::to_string(i % 3 + 1) + "/3");
        // Packets to the node go out on channel 0 even though the plan names channel 1; that
        // channel is only for the broadcasts of the second phase.
        EXPECT_EQ(sent[i].to, i < 3 ? target : proto::kBroadcastNode);
        EXPECT_EQ(sent[i].channel, i < 3 ? 0u : 1u);
    }
    const std::string own_s = std::to_string(own());
    const std::string relay = std::to_string(node(0));
    // One relay makes two links each way, so there are two signal values per direction but only
    // one node in each list.
    const std::string trace = R"({"back":[)" + relay + R"(],"from":)" + own_s +
                              R"(,"snrBack":[7.0,7.0],"snrTowards":[7.0,7.0],"time":)" +
                              std::to_string(t0) + R"(,"to":)" + std::to_string(target) +
                              R"(,"towards":[)" + relay + "]}";
    std::vector<std::string> expected = {
        R"({"step":"trace"})", R"({"error":null,"step":"traceDone","trace":)" + trace + "}"};
    // The start event has the number and the total, the end event the number and the packet. A
    // direct packet ends as confirmed with a hop count. A channel packet can at best be repeated
    // by a neighbour, and that says nothing about hops, so they stay null.
    for (std::size_t i = 0; i < 6; ++i) {
        const bool direct = i < 3;
        const std::string k = std::to_string(i % 3 + 1);
        expected.push_back(R"({"i":)" + k + R"(,"of":3,"step":")" +
                           (direct ? "packet" : "channel") + "\"}");
        expected.push_back(R"({"i":)" + k + R"(,"packet":)" +
                           packet_tree(sent[i].id, sent[i].to, direct ? "confirmed" : "repeated",
                                       direct ? R"("hops":0,"ms":0)" : R"("hops":null,"ms":0)") +
                           R"(,"step":")" + (direct ? "packetDone" : "channelDone") + "\"}");
    }
    EXPECT_EQ(steps(), expected);

    // The same packet as in the events, but in the member order of the final answer.
    auto packet = [&](std::size_t i) {
        const bool direct = i < 3;
        return R"({"packetId":)" + std::to_string(sent[i].id) + R"(,"to":)" +
               std::to_string(sent[i].to) + R"(,"outcome":")" +
               (direct ? "confirmed" : "repeated") + R"(","title":"","ms":0,"hops":)" +
               (direct ? "0" : "null") + R"(,"code":null})";
    };
    // Compared as a whole string, so a member that is moved, renamed or left out shows up too.
    // `previousRoute` is null because no earlier traceroute to this node is stored.
    EXPECT_EQ(
        *answer,
        R"({"node":)" + std::to_string(target) + R"(,"started":)" + std::to_string(t0) +
            R"(,"trace":)" + trace + R"(,"traceError":null,"previousRoute":null,"packets":[)" +
            packet(0) + "," + packet(1) + "," + packet(2) + R"(],"channelPackets":[)" + packet(3) +
            "," + packet(4) + "," + packet(5) +
            R"(],"cancelled":false,"findings":[)"
            R"({"id":"trace","level":"ok","title":"Traceroute answered","detail":"There: through Node 01. Back: through Node 01. Signal at Node 02: 7.0 dB; at your radio: 7.0 dB.","fix":null,"fixLabel":null,"commands":[],"link":null},)"
            R"({"id":"packets","level":"ok","title":"3 of 3 test packets confirmed","detail":"Confirmed ones took 0.0 s on average.","fix":null,"fixLabel":null,"commands":[],"link":null},)"
            R"({"id":"channelCompare","level":"info","title":"3 of 3 channel packets passed on","detail":"A channel message counts as sent as soon as one neighbour repeats it; nobody confirms reading it. Here both did about as well.","fix":null,"fixLabel":null,"commands":[],"link":null}]})");
    EXPECT_FALSE(flags.running.load());
}

TEST_F(ConnTest, ANodeThatDoesNotAnswer) {
    sim::SimConfig config = three_nodes();
    // Has to be set before begin(), which moves the configuration into the simulator. Index 2 is
    // node(2), shown as "Node 03" in the findings.
    config.nodes[2].answers = false;
    begin(std::move(config));
    const std::uint32_t target = node(2);
    const std::int64_t t0 = clock->unix_ms();
    auto h = test({.node = target, .packets = 1, .traceroute = true, .channel = std::nullopt});
    const auto answer = finish(h);
    ASSERT_TRUE(answer.ok()) << answer.message();
    // One text that has to turn up in three places: the traceDone event, `traceError` in the
    // answer and the detail of the finding.
    const std::string no_answer =
        "No answer from " + node_id_text(target) + " within 50s (out of range, asleep, or busy?)";
    const auto done = steps();
    // The failed traceroute doesn't end the run: trace, traceDone, packet and packetDone all come.
    // finish() therefore has to cover the 50 s of the traceroute as well as the packet's own wait.
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[1], R"({"error":")" + no_answer + R"(","step":"traceDone","trace":null})");

    const auto sent = test_packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        *answer,
        R"({"node":)" + std::to_string(target) + R"(,"started":)" + std::to_string(t0) +
            R"(,"trace":null,"traceError":")" + no_answer +
            R"(","previousRoute":null,"packets":[{"packetId":)" + std::to_string(sent[0].id) +
            R"(,"to":)" + std::to_string(target) +
            R"(,"outcome":"failed","title":"","ms":null,"hops":null,"code":"MAX_RETRANSMIT"}],"channelPackets":[],"cancelled":false,"findings":[)"
            R"({"id":"trace","level":"warn","title":"Traceroute got no answer","detail":")" +
            no_answer +
            ". A traceroute needs an answer from Node 03; with none, it may be out of reach, or "
            "only reachable one way." +
            R"(","fix":null,"fixLabel":null,"commands":[],"link":null},)"
            R"({"id":"packets","level":"problem","title":"0 of 1 test packets confirmed","detail":"1 failed (MAX_RETRANSMIT). ","fix":null,"fixLabel":null,"commands":[],"link":null}]})");
}

// The command refuses to start without the history (below); a run whose history closes finds
// no delivery records.
TEST_F(ConnTest, WithoutAStoreEveryPacketWaitsItsFullWait) {
    begin(three_nodes(), false);
    // Goes straight to conn_test_run(), because connection_test() would refuse a closed history.
    auto h = spawn(conn_test_run(
        zozi, session,
        {.node = node(0), .packets = 1, .traceroute = false, .channel = std::nullopt}, flags));
    advance(43'900ms);              // 20 s + 8 s for each of the 3 hops, less a little
    EXPECT_EQ(steps().size(), 1u);  // only the packet's start
    const auto result = finish(h);
    ASSERT_TRUE(result.ok()) << result.message();
    const std::string answer = conn_test_result_json(*result);
    // Without a record there is nothing to judge from, so the packet is still "waiting" when its
    // time is up, not failed. The summary nevertheless counts it as not confirmed.
    EXPECT_NE(answer.find(R"("outcome":"waiting","title":"","ms":null,"hops":null,"code":null)"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(R"("title":"0 of 1 test packets confirmed")"), std::string::npos);
}

// Without the history no acknowledgement could be seen: the test doesn't start.
TEST_F(ConnTest, WithoutTheHistoryTheCommandRefuses) {
    begin(three_nodes(), false);
    // One second is enough because the refusal comes before any waiting.
    EXPECT_EQ(text_of(finish(test({.node = node(0), .packets = 1, .traceroute = false}), 1s)),
              "error: This radio's history isn't open (locked, or not connected)");
    EXPECT_FALSE(flags.running.load());
    EXPECT_TRUE(steps().empty());
    EXPECT_TRUE(test_packets().empty());
}

TEST_F(ConnTest, AChangedRouteNamesTheEarlierOne) {
    begin();
    const std::uint32_t target = node(1);
    auto store = zozi::current_store(*history);
    // Builds an ordinary trace and then replaces the way there with a longer one. It is stored
    // with time 1, so whatever the run stores itself is newer.
    Json earlier = zozi::traceroute_json(own(), target, {}, 1);
    earlier["towards"] = {node(2), node(0)};
    ASSERT_TRUE(store::insert_traceroute(*store, target, 1, earlier).ok());
    const auto answer =
        finish(test({.node = target, .packets = 1, .traceroute = true, .channel = std::nullopt}));
    ASSERT_TRUE(answer.ok()) << answer.message();
    // Only the nodes between are listed, in travelling order: node(2), then node(0). The finding
    // shows the same nodes by name.
    EXPECT_NE(answer->find(R"("previousRoute":[)" + std::to_string(node(2)) + "," +
                           std::to_string(node(0)) + "]"),
              std::string::npos)
        << *answer;
    EXPECT_NE(answer->find("Last time it went Node 03 → Node 01; now Node 01."), std::string::npos);

    // The same way as last time (the row this run stored) is no change.
    const auto again =
        finish(test({.node = target, .packets = 1, .traceroute = true, .channel = std::nullopt}));
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->find(R"("previousRoute":null)"), std::string::npos);
}

// One moment for the stop request and what has to have been sent by then. `cancelled` is false
// when the request comes too late to keep a packet back.
struct StopCase {
    const char* name;
    std::optional<runtime::Duration> stop_at;  // none: before the run starts
    std::size_t direct;
    std::size_t channel;
    bool cancelled;
};

TEST_F(ConnTest, StopRequests) {
    begin();
    // Each packet is decided at its first poll (250 ms), then 2 s pass before the next.
    const StopCase cases[] = {
        {"before the first packet", std::nullopt, 0, 0, true},
        {"before the second", 1s, 1, 0, true},
        {"before the last direct one", 3500ms, 2, 0, true},
        {"in the channel phase", 8s, 3, 1, true},
        {"after the last packet", 14s, 3, 3, false},
    };
    for (const auto& c : cases) {
        // conn_test_run() doesn't clear an earlier request, so the flag is set anew for each case.
        // Without a time it is already up when the run starts.
        flags.cancel = !c.stop_at;
        const std::size_t before = test_packets().size();
        auto h = spawn(conn_test_run(
            zozi, session, {.node = node(0), .packets = 3, .traceroute = false, .channel = 1},
            flags));
        if (c.stop_at) {
            advance(*c.stop_at);
            flags.cancel = true;
        }
        auto result = finish(h);
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result->packets.size(), c.direct) << c.name;
        EXPECT_EQ(result->channelPackets.size(), c.channel) << c.name;
        EXPECT_EQ(result->cancelled, c.cancelled) << c.name;
        // The packets sent have to match the results one for one: nothing goes out after the stop,
        // and nothing that went out is missing from the answer.
        EXPECT_EQ(test_packets().size() - before, c.direct + c.channel) << c.name;
        for (const auto& p : result->packets) EXPECT_EQ(p.outcome, "confirmed") << c.name;
        ASSERT_FALSE(result->findings.empty()) << c.name;
        // The note about the stop comes after the other findings. A run that gets to its end
        // closes with the channel comparison instead.
        EXPECT_EQ(result->findings.back().id, c.cancelled ? "cancelled" : "channelCompare")
            << c.name;
        if (!c.stop_at) {
            // With no packet sent there is nothing to sum up, so the note about the stop stands
            // alone.
            EXPECT_EQ(result->findings.size(), 1u) << c.name;
        }
        steps();
    }
}

TEST_F(ConnTest, AStopDuringAPacketsWaitEndsItAtTheNextPoll) {
    begin();
    quiet();  // nothing answers the packet
    auto h = spawn(conn_test_run(
        zozi, session,
        {.node = node(0), .packets = 1, .traceroute = false, .channel = std::nullopt}, flags));
    advance(5s);
    flags.cancel = true;
    // Polls are 250 ms apart, so 300 ms are sure to hold one.
    advance(300ms);
    // The first 30 characters are enough to tell a packet's end from its start, because a start
    // event has "of" where this one has "packet".
    EXPECT_EQ(steps().back().substr(0, 30), R"({"i":1,"packet":{"code":null,")");
    auto result = finish(h, 3s);  // the 2 s pause
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->packets.size(), 1u);
    EXPECT_EQ(result->packets[0].outcome, "waiting");
    EXPECT_FALSE(result->cancelled);  // no packet was left to notice it
}

// The silent node(2) keeps the first test waiting for its traceroute, so it still holds the mark
// while the others are tried.
TEST_F(ConnTest, OneTestAtATime) {
    sim::SimConfig config = three_nodes();
    config.nodes[2].answers = false;
    begin(std::move(config));
    auto first = test({.node = node(2), .packets = 1, .traceroute = true, .channel = std::nullopt});
    ASSERT_FALSE(first.finished());
    EXPECT_EQ(text_of(finish(test({.node = node(0), .packets = 1}))),
              "error: A connection test is already running");
    // A wrong node or number of packets is named even while a test is running, so the plan is
    // checked before the mark.
    EXPECT_EQ(text_of(finish(test({.node = proto::kBroadcastNode, .packets = 1}))),
              "error: " + radio::one_node(proto::kBroadcastNode).message());
    EXPECT_EQ(text_of(finish(test({.node = node(0), .packets = 6}))),
              "error: Between 1 and 5 test packets");
    // The refused tries don't disturb the first test, and once it has ended the mark is free for
    // the next.
    ASSERT_TRUE(finish(first).ok());
    EXPECT_TRUE(finish(test({.node = node(0), .packets = 1, .traceroute = false})).ok());
}

TEST_F(ConnTest, TheRunningMarkIsClearedHoweverATestEnds) {
    sim::SimConfig config = three_nodes();
    config.nodes[2].answers = false;
    begin(std::move(config));
    // A failing run.
    EXPECT_EQ(text_of(finish(test({.node = node(0), .packets = 1, .channel = 9}))),
              "error: No channel 9");
    EXPECT_FALSE(flags.running.load());
    // A task ended while it waits for the traceroute's answer.
    auto waiting = test({.node = node(2), .packets = 1});
    advance(1s);
    ASSERT_TRUE(flags.running.load());
    // An aborted task never reaches its own last lines, so the mark has to be cleared as the task
    // is torn down. If it stayed set, every later test would be refused as already running.
    waiting.abort();
    advance(1s);
    EXPECT_TRUE(waiting.finished());
    EXPECT_FALSE(flags.running.load());
    EXPECT_TRUE(finish(test({.node = node(0), .packets = 1, .traceroute = false})).ok());
}

TEST_F(ConnTest, RefusalsSendNothing) {
    begin();
    const std::string public_channel =
        "error: Test packets only go to channels with a key of their own, never a public one";
    // The number of packets is tried just outside both ends of 1 to 5. A channel that doesn't
    // exist has its own text, while one with the default key and one with no key share the same
    // refusal.
    const std::pair<ConnTestPlan, std::string> cases[] = {
        {{.node = node(0), .packets = 0}, "error: Between 1 and 5 test packets"},
        {{.node = node(0), .packets = 6}, "error: Between 1 and 5 test packets"},
        {{.node = proto::kBroadcastNode, .packets = 1},
         "error: " + radio::one_node(proto::kBroadcastNode).message()},
        {{.node = 0, .packets = 1}, "error: " + radio::one_node(0).message()},
        {{.node = own(), .packets = 1}, std::string("error: ") + kOwnNodeTestText},
        {{.node = node(0), .packets = 1, .channel = 9}, "error: No channel 9"},
        {{.node = node(0), .packets = 1, .channel = 0}, public_channel},  // the default key
        {{.node = node(0), .packets = 1, .channel = 7}, public_channel},  // disabled, no key
    };
    for (const auto& [plan, error] : cases) {
        EXPECT_EQ(text_of(finish(test(plan))), error);
        EXPECT_FALSE(flags.running.load()) << error;
    }
    // Looked at once after all the cases: events and sent packets add up, so a single stray one
    // from any case would show here.
    EXPECT_TRUE(steps().empty());
    EXPECT_TRUE(test_packets().empty());
    EXPECT_EQ(traceroutes_sent(), 0u);
}

TEST_F(ConnTest, NoRadioComesFirstAndTheOwnNodeFailsEveryPacketAtOnce) {
    begin();
    auto idle = vantrel::testing::idle_radio(io, clock);
    // The plan is wrong too, with 0 packets. Getting the text about the radio shows that the radio
    // is checked first.
    EXPECT_EQ(
        text_of(finish(spawn(connection_test(zozi, idle, {.node = node(0), .packets = 0}, flags)))),
        "error: No radio connected");

    auto h = spawn(
        conn_test_run(zozi, session, {.node = own(), .packets = 2, .traceroute = false}, flags));
    auto result = finish(h, 4100ms);  // two pauses, no wait
    ASSERT_TRUE(result.ok());
    // A packet the radio refuses has no id, so it is 0, and the reason goes into the title and not
    // the code. The run carries on: the second packet is tried and refused in the same way.
    const ConnTestPacket refused{0, own(), "failed", "That's this radio", {}, {}, {}};
    EXPECT_EQ(result->packets, (std::vector<ConnTestPacket>{refused, refused}));
    EXPECT_TRUE(test_packets().empty());
}

// Checks the judging functions by themselves, with records made by hand and without a radio or a
// clock.
TEST(ConnTestVerdict, FromTheDeliveryRecord) {
    constexpr std::uint32_t kTo = 77;
    // Only the receiver and the events differ between the records; the packet id is 9 throughout,
    // as in the call below.
    auto record = [](std::uint32_t to, std::vector<DeliveryEvent> events) {
        DeliveryRecord r;
        r.packet_id = 9;
        r.to_node = to;
        r.events = std::move(events);
        return std::optional<DeliveryRecord>(std::move(r));
    };
    // Times are counted from 1000: the confirmation at 3300 gives 2300 ms and the repeat at 1400
    // gives 400 ms.
    const DeliveryEvent handed{.t = 1000, .kind = delivery::DeliveryKind::handed};
    const DeliveryEvent repeated{.t = 1400, .kind = delivery::DeliveryKind::repeated};
    const DeliveryEvent confirmed{.t = 3300, .kind = delivery::DeliveryKind::confirmed, .hops = 2};
    const DeliveryEvent no_route{
        .t = 2000, .kind = delivery::DeliveryKind::error, .code = "NO_ROUTE"};
    const DeliveryEvent pki{.t = 2100, .kind = delivery::DeliveryKind::error, .code = "PKI_FAILED"};
    const DeliveryEvent gave_up{.t = 9000, .kind = delivery::DeliveryKind::no_confirmation};
    const DeliveryEvent refused{.t = 1100, .kind = delivery::DeliveryKind::refused, .code = "rate"};
    struct Case {
        const char* name;
        std::optional<DeliveryRecord> record;
        // Passed on as the last argument: true where the record has settled the matter, false
        // where the wait was cut off.
        bool final;
        const char* outcome;
        std::optional<std::int64_t> ms;
        std::optional<std::uint32_t> hops;
        std::optional<std::string> code;
    };
    // A confirmation wins over an earlier error but keeps its code, and of several errors the last
    // one gives the code. A refusal on the way ends as unconfirmed, and its own code isn't taken
    // over.
    const Case cases[] = {
        {"no record", std::nullopt, false, "waiting", {}, {}, {}},
        {"confirmed after an error keeps its code",
         record(kTo, {handed, repeated, no_route, confirmed}), true, "confirmed", 2300, 2,
         "NO_ROUTE"},
        {"the last error's code",
         record(kTo, {handed, no_route, pki}),
         true,
         "failed",
         {},
         {},
         "PKI_FAILED"},
        {"only repeated, cut off", record(kTo, {handed, repeated}), false, "repeated", 400, {}, {}},
        {"never confirmed", record(kTo, {handed, gave_up}), true, "unconfirmed", {}, {}, {}},
        {"refused on the way", record(kTo, {handed, refused}), true, "unconfirmed", {}, {}, {}},
        {"direct, nothing heard", record(kTo, {handed}), false, "waiting", {}, {}, {}},
        {"channel, nothing heard",
         record(proto::kBroadcastNode, {handed}),
         false,
         "unconfirmed",
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        // The second argument is kTo even for the channel record, so the difference between
        // "waiting" and "unconfirmed" when nothing was heard comes from the receiver in the
        // record.
        const ConnTestPacket p = conn_test_verdict(9, kTo, c.record, 1000, c.final);
        EXPECT_EQ(p, (ConnTestPacket{9, kTo, c.outcome, "", c.ms, c.hops, c.code})) << c.name;
    }
    // A repeat settles only a broadcast, which nobody confirms. A packet to one node goes on
    // waiting for its confirmation, unless a refusal ends it sooner.
    EXPECT_FALSE(conn_test_decided(*record(kTo, {handed, repeated})));
    EXPECT_TRUE(conn_test_decided(*record(proto::kBroadcastNode, {handed, repeated})));
    EXPECT_TRUE(conn_test_decided(*record(kTo, {handed, refused})));
}

// The command as the page calls it: the plan argument read or refused, the stop command.
TEST_F(ConnTest, TheCommands) {
    begin();
    auto app = std::make_shared<app::App>();
    app->shell = std::make_shared<app::FakeShell>();
    app->executor = io.get_executor();
    // The commands find the radio and the message layer among the app's managed states, not
    // through the fixture.
    app->states.manage(radio);
    app->states.manage(zozi);
    app::CommandTable table;
    register_conn_test_commands(table);
    // Calls a command by name and moves the clock for at most 200 × 100 ms = 20 s. That covers one
    // packet to an answering node, about 2.25 s, and a command that never replies gives "(no
    // reply)".
    auto run = [&](const char* name, Json args) {
        auto out = vantrel::testing::begin_command(table, app, name, std::move(args));
        for (int i = 0; i < 200 && !*out; ++i) advance(100ms);
        return out->value_or("(no reply)");
    };
    const std::string n0 = std::to_string(node(0));
    const std::string bad = "error: invalid args `plan` for command `connection_test`: ";
    // A plan may be an object or a list in member order. Node and packets are required, which is
    // why a list of one is too short; both forms name the member that was wrong.
    const std::pair<Json, std::string> refused[] = {
        {Json{{"plan", {{"packets", 1}}}}, bad + "missing field `node`"},
        {Json{{"plan", {{"node", 5}}}}, bad + "missing field `packets`"},
        {Json{{"plan", {{"node", 5}, {"packets", 1}, {"traceroute", "yes"}}}},
         bad + "invalid type: string \"yes\", expected a boolean (key `traceroute`)"},
        {Json{{"plan", Json::array({5, -1})}},
         bad + "invalid value: integer `-1`, expected u32 (key `packets`)"},
        {Json{{"plan", Json::array({5})}},
         bad + "invalid length 1, expected struct Plan with 2 to 4 elements"},
        {Json{{"plan", "x"}}, bad + "invalid type: string \"x\", expected struct Plan"},
    };
    for (const auto& [args, error] : refused) EXPECT_EQ(run("connection_test", args), error);

    // The list form gives node, packets, traceroute and channel in that order, with null for no
    // channel. Trace and error are both null here, which tells a traceroute nobody asked for from
    // one that failed.
    const std::string reply =
        run("connection_test", Json{{"plan", Json::array({node(0), 1, false, nullptr})}});
    EXPECT_TRUE(reply.starts_with(R"({"node":)" + n0 + R"(,"started":)")) << reply;
    EXPECT_NE(reply.find(R"("trace":null,"traceError":null,"previousRoute":null)"),
              std::string::npos);
    EXPECT_NE(reply.find(R"("channelPackets":[],"cancelled":false)"), std::string::npos);
    // An object plan ignores members it doesn't know.
    EXPECT_TRUE(
        run("connection_test",
            Json{{"plan", {{"node", node(0)}, {"packets", 1}, {"traceroute", false}, {"x", 1}}}})
            .starts_with(R"({"node":)"));

    // Stopping is allowed while nothing runs: it only leaves the request standing in the shared
    // flags.
    EXPECT_EQ(run("connection_test_cancel", Json::object()), "null");
    EXPECT_TRUE(conn_test_flags().cancel.load());
    // The next test clears the stop request when it starts.
    EXPECT_NE(run("connection_test",
                  Json{{"plan", {{"node", node(0)}, {"packets", 1}, {"traceroute", false}}}})
                  .find(R"("cancelled":false)"),
              std::string::npos);
    EXPECT_FALSE(conn_test_flags().cancel.load());
}

}  // namespace
}  // namespace vantrel::diagnostics
