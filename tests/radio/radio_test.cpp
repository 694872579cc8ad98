// Scenarios of the connection against the simulated radio, on the manual clock.
#include "radio/radio.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "radio/sim_link.h"
#include "runtime/run_util.h"
#include "sim/sim_server.h"
#include "support/task_rig.h"

namespace vantrel::radio {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using runtime::testing::poll;

const Json kTcp = {{"kind", "tcp"}, {"host", "sim"}, {"port", 4403}};
const std::string kTcpTarget = R"({"kind":"tcp","host":"sim","port":4403})";
// What a reconnect window that ends without the radio adds to the loss's reason.
const std::string kStoppedTrying =
    "Vantrel tried again for a minute, then stopped. Press Connect to start again.";

std::string status(std::string_view phase, const std::string& target, std::string_view detail) {
    return std::string(R"({"type":"status","phase":")") + std::string(phase) + R"(","target":)" +
           target + R"(,"detail":)" + std::string(detail) + "}";
}

struct RadioScenario : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    sim::SimRadio sim{two_nodes()};
    testing::SimLinks links{sim, io};
    std::vector<std::string> events;
    std::shared_ptr<discovery::Discovery> disco = std::make_shared<discovery::Discovery>();
    std::function<void(std::shared_ptr<Session>, PumpQueue::Receiver)> start_pump;
    std::function<void(const std::string&)> observed;  // replaces the recording when set
    std::shared_ptr<Radio> radio;

    static sim::SimConfig two_nodes() {
        sim::SimConfig c;
        c.nodes = sim::make_nodes(2);
        return c;
    }
    template <class F>
    void switch_on(F set) {
        sim::SimSwitches s;
        set(s);
        sim.set_switches(s);
    }

    void SetUp() override {
        RadioEnv env;
        env.executor = io.get_executor();
        env.clock = clock;
        env.open_link = [this](link::ConnectTarget) { return links.open(); };
        env.emit = [this](const std::string& text) {
            if (observed)
                observed(text);
            else
                events.push_back(text);
        };
        env.discovery = [this] { return disco; };
        env.start_pump = [this](std::shared_ptr<Session> s, PumpQueue::Receiver rx) {
            if (start_pump) start_pump(std::move(s), std::move(rx));
        };
        radio = std::make_shared<Radio>(std::move(env));
    }

    void TearDown() override {
        // Every connection is wound up: no session, session task or supervisor is left.
        spawn(disconnect(radio));
        advance(3s);  // a stop during a reconnect window waits for the attempt under way
        EXPECT_EQ(Session::live(), 0u);
        EXPECT_EQ(live_session_tasks(), 0u);
        EXPECT_EQ(live_supervisors(), 0u);
    }

    template <class T>
    runtime::JoinHandle<T> spawn(runtime::Task<T> task) {
        auto h = runtime::spawn(io.get_executor(), std::move(task), "test");
        settle();
        return h;
    }
    // Runs what is ready and carries the simulated radio's answers until nothing moves.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            poll(io);
            links.flush();
        }
        poll(io);
    }
    void advance(runtime::Duration d, runtime::Duration step = 100ms) {
        vantrel::testing::advance_in_steps(*clock, d, step, [this] { settle(); });
    }
    // The value of a finished task; the io_context is only polled, since the connection's
    // tasks keep it busy.
    template <class T>
    T result_of(runtime::JoinHandle<T> h) {
        for (int i = 0; i < 100 && !h.finished(); ++i) settle();
        auto out = vantrel::testing::take_outcome(io, h, [this] { settle(); });
        EXPECT_TRUE(out && out->ok());
        if (!out || !out->ok()) return T{fail("the task did not finish")};
        return std::move(**out);
    }
    Status connect_to(const Json& target) {
        auto h = spawn(connect(radio, target));
        advance(200ms);
        EXPECT_TRUE(h.finished());
        return result_of(h);
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(R"({"type":"status")", 0) == 0) out.push_back(e);
        return out;
    }
    std::size_t count_events(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::uint32_t> nonces() const {
        std::vector<std::uint32_t> out;
        for (const auto& m : sim.received())
            if (const auto* id = std::get_if<proto::ToRadio::want_config_id>(&m.payload_variant))
                out.push_back(*id);
        return out;
    }
    std::shared_ptr<Session> slot_session() {
        auto s = result_of(spawn(connected_session(radio)));
        return s.ok() ? *s : nullptr;
    }
    Json snapshot() {
        auto s = result_of(spawn(radio_snapshot(radio)));
        EXPECT_TRUE(s.ok());
        return s.ok() ? Json::parse(s->text) : Json();
    }
};

TEST_F(RadioScenario, ConnectsConfiguresAndBecomesReady) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    const auto st = statuses();
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0], status("connecting", kTcpTarget, "null"));
    EXPECT_EQ(st[1], status("configuring", kTcpTarget, "null"));
    EXPECT_EQ(st[2], status("ready", kTcpTarget, "null"));
    // configuring, then every message of the exchange, then ready right after the last one.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1], st[1]);
    EXPECT_EQ(events.back(), st[2]);
    const auto& last_message = events[events.size() - 2];
    EXPECT_EQ(last_message, R"({"type":"fromRadio","msg":{"id":)" +
                                std::to_string(sim.frames_sent()) + R"(,"configCompleteId":)" +
                                std::to_string(nonces().at(0)) + "}}");
    EXPECT_EQ(events[2].rfind(R"({"type":"fromRadio","msg":{"id":1,"myInfo":{)", 0), 0u)
        << events[2];
    ASSERT_EQ(nonces().size(), 1u);
    EXPECT_NE(nonces()[0] & 0x80000000u, 0u);

    auto session = slot_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(radio->state.borrow(), session);
    EXPECT_EQ(connected_host(*session), "sim");
    const Json snap = snapshot();
    EXPECT_EQ(snap["target"], Json({{"host", "sim"}, {"kind", "tcp"}, {"port", 4403}}));
    EXPECT_EQ(snap["snapshot"]["complete"], true);
    EXPECT_EQ(snap["snapshot"]["nodes"].size(), 3u);
    EXPECT_EQ(snap["snapshot"]["channels"].size(), 8u);
    EXPECT_EQ(snap["snapshot"]["myInfo"]["myNodeNum"], 0x0BADCAFE);

    // The first heartbeat goes out 60 s after the session started, and only then.
    auto heartbeats = [&] {
        std::size_t n = 0;
        for (const auto& m : sim.received())
            n += m.payload_variant.index() == proto::ToRadio::heartbeat;
        return n;
    };
    advance(59s, 500ms);
    EXPECT_EQ(heartbeats(), 0u);
    advance(1s);
    EXPECT_EQ(heartbeats(), 1u);
    EXPECT_EQ(nonces().size(), 1u);  // a complete exchange is never asked again

    // disconnect: the goodbye, then "disconnected" without detail and an empty state.
    spawn(disconnect(radio));
    advance(200ms);
    EXPECT_EQ(sim.received().back().payload_variant.index(), proto::ToRadio::disconnect);
    EXPECT_EQ(statuses().back(), status("disconnected", kTcpTarget, "null"));
    EXPECT_EQ(radio->state.borrow(), nullptr);
    EXPECT_FALSE(slot_session());
    EXPECT_EQ(vantrel::json::json_to_text(snapshot()).find(R"("target":null)") != std::string::npos,
              true);
}

TEST_F(RadioScenario, UnreadableTargetsChangeNothing) {
    const std::string no_kind =
        "The connection target names no type; its \"kind\" is serial, tcp or ble";
    const std::pair<Json, std::string> cases[] = {
        {Json{{"kind", "usb"}}, "Unknown connection type usb"},
        {Json::object(), no_kind},
        {Json(5), no_kind},
        {Json{{"kind", 1}}, no_kind},
        {Json{{"kind", "tcp"}}, "A TCP connection needs a host"}};
    for (const auto& [t, text] : cases) {
        auto r = connect_to(t);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), text);
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(links.opens, 0u);
}

TEST_F(RadioScenario, ALinkThatFailsToOpenReleasesThePort) {
    links.available = false;
    const Json serial = {{"kind", "serial"}, {"port", "/dev/ttyACM0"}};
    auto r = connect_to(serial);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "The radio is not there");
    const std::string target = R"({"kind":"serial","port":"/dev/ttyACM0"})";
    EXPECT_EQ(statuses(), (std::vector<std::string>{
                              status("connecting", target, "null"),
                              status("disconnected", target, R"("The radio is not there")")}));
    EXPECT_TRUE(disco->held.empty());
}

struct SilentRadio : RadioScenario {
    SilentRadio() {
        switch_on([](sim::SimSwitches& s) { s.silent = true; });
    }
};

TEST_F(SilentRadio, ResendsAtTenSecondsAndGivesUpAfterTwenty) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    links.available = false;
    advance(9900ms);  // 10 s after the request
    EXPECT_EQ(nonces().size(), 1u);
    advance(1100ms);
    ASSERT_EQ(nonces().size(), 2u);
    EXPECT_EQ(nonces()[0], nonces()[1]);
    advance(9s);  // 20 s
    EXPECT_EQ(statuses().size(), 2u);
    advance(1s);  // the first check more than 20 s after the request
    const std::string reconnecting = "\"Connection lost; reconnecting\u2026\"";
    ASSERT_EQ(statuses().size(), 3u);
    EXPECT_EQ(statuses()[2], status("connecting", kTcpTarget, reconnecting));
    // Nobody answers the reopen attempts: the window closes with the loss reason.
    advance(59s, 500ms);
    EXPECT_EQ(statuses().size(), 3u);
    advance(3s, 500ms);
    ASSERT_EQ(statuses().size(), 4u);
    EXPECT_EQ(statuses()[3],
              status("disconnected", kTcpTarget,
                     "\"" + std::string(kSilentRadioText) + " " + kStoppedTrying + "\""));
    EXPECT_GE(links.opens, 30u);
    EXPECT_FALSE(slot_session());
}

TEST_F(SilentRadio, TheNoNodesOptionAsksWith69420EveryTime) {
    radio_set_no_nodes(*radio, true);
    ASSERT_TRUE(connect_to(kTcp).ok());
    radio_set_no_nodes(*radio, false);  // a running session is not changed
    advance(11s);
    EXPECT_EQ(nonces(), (std::vector<std::uint32_t>{69420, 69420}));
    sim.send_rebooted();
    settle();
    EXPECT_EQ(nonces(), (std::vector<std::uint32_t>{69420, 69420, 69420}));
}

struct RebootingRadio : RadioScenario {
    RebootingRadio() {
        switch_on([](sim::SimSwitches& s) { s.rebooted = true; });
    }
};

TEST_F(RebootingRadio, ARebootAsksAgainWithANewNonce) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    const auto n = nonces();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_NE(n[0], n[1]);
    EXPECT_NE(n[1] & 0x80000000u, 0u);
    EXPECT_EQ(statuses().back(), status("ready", kTcpTarget, "null"));
    EXPECT_EQ(count_events(R"({"type":"status","phase":"configuring")"), 1u);
}

TEST_F(RebootingRadio, TheNoNodesNonceSurvivesAReboot) {
    radio_set_no_nodes(*radio, true);
    ASSERT_TRUE(connect_to(kTcp).ok());
    EXPECT_EQ(nonces(), (std::vector<std::uint32_t>{69420, 69420}));
    EXPECT_EQ(snapshot()["snapshot"]["nodes"].size(), 0u);
    EXPECT_EQ(statuses().back(), status("ready", kTcpTarget, "null"));
}

struct GarbledRadio : RadioScenario {
    GarbledRadio() {
        switch_on([](sim::SimSwitches& s) { s.undecodable = true; });
    }
};

TEST_F(GarbledRadio, UndecodableFramesAreLoggedAndTheRadioCountsAsSilent) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    EXPECT_EQ(events.at(2), R"x({"type":"log","line":"[vantrel] undecodable message (3 bytes)"})x");
    links.available = false;
    advance(21s);
    EXPECT_EQ(count_events(R"({"type":"log")"), 2u);  // the request and its resend
    EXPECT_EQ(statuses().back(),
              status("connecting", kTcpTarget, "\"Connection lost; reconnecting\u2026\""));
}

TEST_F(RadioScenario, ALostLinkReconnectsWhenTheRadioReturns) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    auto first = slot_session();
    links.available = false;
    links.drop();
    settle();
    EXPECT_EQ(statuses().back(),
              status("connecting", kTcpTarget, "\"Connection lost; reconnecting\u2026\""));
    // The ended session stays in the slot and on the channel until its successor replaces it.
    EXPECT_EQ(slot_session(), first);
    EXPECT_EQ(radio->state.borrow(), first);
    advance(9s);
    EXPECT_EQ(links.opens, 5u);  // at about 2 s intervals
    links.available = true;
    advance(2s);
    const auto st = statuses();
    EXPECT_EQ(st[st.size() - 2], status("configuring", kTcpTarget, "null"));
    EXPECT_EQ(st.back(), status("ready", kTcpTarget, "null"));
    EXPECT_EQ(count_events(R"({"type":"status","phase":"connecting")"), 2u);
    auto second = slot_session();
    EXPECT_NE(second, first);
    EXPECT_EQ(radio->state.borrow(), second);
    first.reset();
    second.reset();
    EXPECT_EQ(Session::live(), 1u);
}

TEST_F(RadioScenario, ALinkThatStaysAwaySaysItsCauseAndThatTheTryingStopped) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    links.available = false;
    links.drop();
    advance(59s, 500ms);
    EXPECT_EQ(statuses().back(),
              status("connecting", kTcpTarget, "\"Connection lost; reconnecting\u2026\""));
    advance(4s, 500ms);
    EXPECT_EQ(statuses().back(),
              status("disconnected", kTcpTarget,
                     "\"The radio closed the network connection. " + kStoppedTrying + "\""));
}

// A radio that hangs up before it has sent all its settings: the reopened links that never
// finish configuring don't restart the window, which ends a minute after the first loss and
// says how often the radio hung up.
TEST_F(RadioScenario, ARadioThatClosesEveryConnectionMidConfigurationIsGivenUp) {
    switch_on([](sim::SimSwitches& s) { s.close_after_frames = 3; });
    ASSERT_TRUE(connect_to(kTcp).ok());
    EXPECT_EQ(statuses().back(),
              status("connecting", kTcpTarget, "\"Connection lost; reconnecting\u2026\""));
    advance(59s, 500ms);
    EXPECT_GE(links.opens, 25u);
    EXPECT_EQ(count_events(R"({"type":"status","phase":"disconnected")"), 0u);
    advance(4s, 500ms);
    const std::size_t opened = links.opens;
    EXPECT_EQ(
        statuses().back(),
        status("disconnected", kTcpTarget,
               "\"The radio closed the connection " + std::to_string(opened) +
                   " times before it finished sending its settings. " + kStoppedTrying + "\""));
    EXPECT_EQ(count_events(R"({"type":"status","phase":"ready")"), 0u);
    EXPECT_EQ(count_events(std::string(R"({"type":"status","phase":"connecting","target":)") +
                           kTcpTarget + R"(,"detail":"Connection lost)"),
              1u);  // one window
    advance(10s, 500ms);
    EXPECT_EQ(links.opens, opened);
    EXPECT_FALSE(slot_session());
}

// Only a reopened link that finishes configuring ends the window; its later loss opens a new one.
TEST_F(RadioScenario, OnlyAFinishedConfigurationStartsANewWindow) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    switch_on([](sim::SimSwitches& s) { s.close_after_frames = 3; });
    links.drop();
    advance(30s, 500ms);
    switch_on([](sim::SimSwitches&) {});
    advance(2s, 500ms);
    ASSERT_EQ(statuses().back(), status("ready", kTcpTarget, "null"));
    switch_on([](sim::SimSwitches& s) { s.close_after_frames = 3; });
    links.drop();
    const std::size_t before = links.opens;
    advance(59s, 500ms);  // 89 s after the first loss, 59 s after this one
    EXPECT_EQ(count_events(R"({"type":"status","phase":"disconnected")"), 0u);
    advance(4s, 500ms);
    EXPECT_EQ(
        statuses().back(),
        status("disconnected", kTcpTarget,
               "\"The radio closed the connection " + std::to_string(links.opens - before) +
                   " times before it finished sending its settings. " + kStoppedTrying + "\""));
    EXPECT_EQ(count_events(std::string(R"({"type":"status","phase":"connecting","target":)") +
                           kTcpTarget + R"(,"detail":"Connection lost)"),
              2u);
}

TEST_F(RadioScenario, AStopDuringTheReconnectWindowEndsWithTheLossReason) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    links.available = false;
    links.drop();
    advance(3s);
    spawn(disconnect(radio));
    advance(5s);
    EXPECT_EQ(statuses().back(),
              status("disconnected", kTcpTarget, R"("The radio closed the network connection")"));
}

// The connection lives through the disconnect step's pause (its link still writes); a step
// cancelled there still ends it.
TEST_F(RadioScenario, ADisconnectCancelledDuringItsPauseStillEndsTheConnection) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    auto stopping = spawn(send_disconnect(radio));
    advance(100ms);
    EXPECT_TRUE(slot_session()) << "the connection ended before the pause did";
    stopping.abort();
    settle();
    const auto outcome = vantrel::testing::take_outcome(io, stopping, [this] { settle(); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message(), "task was aborted");
    advance(1s);
    EXPECT_EQ(sim.received().back().payload_variant.index(), proto::ToRadio::disconnect);
    EXPECT_EQ(statuses().back(), status("disconnected", kTcpTarget, "null"));
    EXPECT_FALSE(slot_session());
    EXPECT_EQ(live_supervisors(), 0u);
}

// A stop that comes while the supervisor stores the reopened link's session reaches the old,
// ended session; the supervisor looks at the flag again and stops the new one.
TEST_F(RadioScenario, AStopWhileTheNewSessionIsStoredIsNotLost) {
    ASSERT_TRUE(connect_to(kTcp).ok());
    links.gate = std::make_shared<runtime::Notifier>();
    links.drop();
    advance(2100ms);  // the supervisor now waits in its first reopen attempt
    ASSERT_EQ(links.opens, 2u);
    auto release = std::make_shared<runtime::Notifier>();
    spawn(
        [](std::shared_ptr<Radio> r, std::shared_ptr<runtime::Notifier> n) -> runtime::Task<void> {
            auto guard = co_await r->slot_lock.lock();
            co_await n->wait();
        }(radio, release));
    spawn(send_disconnect(radio));  // queued on the slot lock
    links.gate->notify();           // the reopen succeeds; the supervisor queues behind it
    settle();
    release->notify();
    advance(1s);
    EXPECT_EQ(statuses().back(),
              status("disconnected", kTcpTarget, R"("The radio closed the network connection")"));
    EXPECT_FALSE(slot_session());
    EXPECT_EQ(live_supervisors(), 0u);
}

// The program's end while a connect is still opening its link: the connect finishes, its
// connection is stopped and ended (the history closed), and no later connect starts one.
TEST_F(RadioScenario, TheEndWaitsForAConnectUnderWayThenStopsItsConnection) {
    links.gate = std::make_shared<runtime::Notifier>();
    auto connecting = spawn(connect(radio, kTcp));
    auto ending = spawn(end_radio(radio));
    advance(1s);
    EXPECT_FALSE(ending.finished());
    links.gate->notify();
    advance(1s);
    EXPECT_TRUE(result_of(connecting).ok());
    EXPECT_TRUE(ending.finished());
    EXPECT_EQ(statuses().back(), status("disconnected", kTcpTarget, "null"));
    EXPECT_FALSE(slot_session());
    EXPECT_EQ(live_supervisors(), 0u);
    auto refused = spawn(connect(radio, kTcp));
    advance(200ms);
    EXPECT_EQ(result_of(refused).message(), kEndingText);
}

// The old connection's end must not empty the slot of a new connection to the same target,
// nor release its port.
TEST_F(RadioScenario, ConnectingToTheSameTargetKeepsTheNewConnection) {
    const Json serial = {{"kind", "serial"}, {"port", "/dev/ttyACM0"}};
    ASSERT_TRUE(connect_to(serial).ok());
    auto first = slot_session();
    ASSERT_TRUE(connect_to(serial).ok());
    advance(1s);
    auto second = slot_session();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(radio->state.borrow(), second);
    EXPECT_EQ(disco->held, (std::set<std::string>{"/dev/ttyACM0"}));
    const std::string target = R"({"kind":"serial","port":"/dev/ttyACM0"})";
    EXPECT_EQ(count_events(status("disconnected", target, "null")), 1u);
    EXPECT_EQ(statuses().back(), status("ready", target, "null"));
    spawn(disconnect(radio));
    advance(1s);
    EXPECT_TRUE(disco->held.empty());
}

// The mesh side holds the session until its pump queue closes and reads the log lines until
// that broadcast closes; both must end with the session.
TEST_F(RadioScenario, TheConsumersOfASessionEndWithIt) {
    auto pumped = std::make_shared<std::size_t>(0);
    auto running = std::make_shared<int>(0);
    start_pump = [&](std::shared_ptr<Session> s, PumpQueue::Receiver rx) {
        runtime::spawn(
            io.get_executor(),
            [](std::shared_ptr<Session> s, PumpQueue::Receiver rx, std::shared_ptr<std::size_t> n,
               std::shared_ptr<int> running) -> runtime::Task<void> {
                ++*running;
                while (co_await rx.recv()) ++*n;
                --*running;
                (void)s;
            }(s, std::move(rx), pumped, running),
            "pump");
        runtime::spawn(
            io.get_executor(),
            [](runtime::Broadcast<std::string>::Receiver lines,
               std::shared_ptr<int> running) -> runtime::Task<void> {
                ++*running;
                while ((co_await lines.recv()).kind !=
                       runtime::BroadcastItem<std::string>::Kind::closed) {
                }
                --*running;
            }(s->log_lines.subscribe(), running),
            "watcher");
    };
    ASSERT_TRUE(connect_to(kTcp).ok());
    EXPECT_EQ(*running, 2);
    EXPECT_EQ(*pumped, sim.frames_sent());
    links.available = false;
    links.drop();
    settle();
    EXPECT_EQ(*running, 0);
    EXPECT_EQ(Session::live(), 1u);  // only the slot keeps the ended session
    advance(62s, 500ms);
    EXPECT_EQ(Session::live(), 0u);
}

// For one message: the broadcast and the waiter, then the picture, then the callback.
TEST_F(RadioScenario, OneMessageReachesBroadcastWaiterAndPictureBeforeTheCallback) {
    std::shared_ptr<Session> session;
    std::optional<runtime::Broadcast<proto::FromRadio>::Receiver> broadcast;
    std::optional<WaiterQueue::Receiver> waiter;
    start_pump = [&](std::shared_ptr<Session> s, PumpQueue::Receiver) {
        session = s;
        broadcast.emplace(s->from_radio.subscribe());
        auto [tx, rx] = WaiterQueue::create();
        waiter.emplace(std::move(rx));
        std::lock_guard lock(s->pending_mutex);
        s->pending.emplace(5, std::move(tx));
    };
    std::vector<std::string> seen;  // what held when each fromRadio event was emitted
    ASSERT_TRUE(connect_to(kTcp).ok());
    auto observe = [&](const std::string& text) {
        events.push_back(text);
        if (text.rfind(R"({"type":"fromRadio")", 0) != 0) return;
        const bool in_broadcast = broadcast->try_recv().has_value();
        const bool at_waiter = waiter->try_recv().has_value();
        const bool in_picture = session->picture.nodes.count(0x1234) == 1;
        seen.push_back(std::to_string(in_broadcast) + std::to_string(at_waiter) +
                       std::to_string(in_picture));
    };
    observed = observe;
    proto::ZoziPacket p;
    p.from = 0x1234;
    auto& d = p.payload_variant.emplace<proto::Data>();
    d.portnum = 1;
    d.request_id = 5;
    sim.send_packet(p);
    proto::FromRadio node;
    node.payload_variant.emplace<proto::FromRadio::node_info>().num = 0x1234;
    sim.send(node);
    settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"110", "101"}));
    EXPECT_FALSE(waiter->try_recv().has_value());
    spawn(disconnect(radio));
    advance(200ms);
    EXPECT_EQ(waiter->poll().status, runtime::RecvStatus::closed);  // the table is emptied
    observed = nullptr;
    session.reset();
}

// A radio that sends random bytes as fast as the pty carries them (a serial port opened at the
// wrong speed), on the program's runtime and clock: the link's reader thread wakes the session
// on the runtime's threads all the while. The connection lives through it and ends when asked.
// Crashed in the runtime's waits (a wait read its initiation after another thread freed it).
TEST(NoisyRadio, RandomBytesAtFullSpeedNeitherCrashNorEndTheConnection) {
    sim::SimConfig config;
    config.switches.noise_per_second = 64u << 20;
    sim::SimRadio sim(config);
    auto pty = sim::SimPtyRadio::start(sim);
    ASSERT_TRUE(pty.ok()) << pty.message();
    auto recorded = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    auto env = system_radio_env(
        [recorded, mutex](const std::string& text) {
            if (text.rfind(R"({"type":"status")", 0) != 0) return;
            std::lock_guard lock(*mutex);
            recorded->push_back(text);
        },
        nullptr);
    auto radio = std::make_shared<Radio>(std::move(env));
    const Json target = {{"kind", "serial"}, {"port", (*pty)->port_path()}};
    ASSERT_TRUE(runtime::block_on(connect(radio, target)).ok());
    constexpr std::size_t kNoise = 8u << 20;
    for (int i = 0; i < 6000 && sim.noise_sent() < kNoise; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(sim.noise_sent(), kNoise);
    EXPECT_TRUE(runtime::block_on(connected_session(radio)).ok()) << "the connection ended";
    runtime::block_on(end_radio(radio));
    std::lock_guard lock(*mutex);
    ASSERT_FALSE(recorded->empty());
    EXPECT_EQ(recorded->back().rfind(R"({"type":"status","phase":"disconnected")", 0), 0u)
        << recorded->back();
}

// A radio on the program's runtime, connected over a pty to the simulated one.
struct SerialRadio : ::testing::Test {
    sim::SimRadio sim;
    std::unique_ptr<sim::SimPtyRadio> pty;
    std::shared_ptr<Radio> radio =
        std::make_shared<Radio>(system_radio_env([](const std::string&) {}, nullptr));
    void SetUp() override {
        auto started = sim::SimPtyRadio::start(sim);
        ASSERT_TRUE(started.ok()) << started.message();
        pty = std::move(*started);
        const Json target = {{"kind", "serial"}, {"port", pty->port_path()}};
        ASSERT_TRUE(runtime::block_on(connect(radio, target)).ok());
    }
    static proto::Bytes heartbeat() {
        proto::ToRadio beat;
        beat.payload_variant.emplace<proto::ToRadio::heartbeat>();
        return proto::encode_to_radio(beat);
    }
};

// Over USB serial the writer drops what it takes after the link's stop, so a disconnect must
// let the link write what was queued before it: a last request (a factory reset, the update
// drive) and the goodbye.
TEST_F(SerialRadio, WhatWasQueuedBeforeADisconnectReachesTheRadio) {
    auto session = runtime::block_on(connected_session(radio));
    ASSERT_TRUE(session.ok()) << session.message();
    constexpr std::size_t kQueued = 200;
    auto writer = (*session)->writer();
    ASSERT_TRUE(writer);
    for (std::size_t i = 0; i < kQueued; ++i) ASSERT_TRUE(writer.send(heartbeat()));
    writer.reset();
    session->reset();
    runtime::block_on(send_disconnect(radio));
    const bool all_arrived = sim.wait_until([&](const std::vector<proto::ToRadio>& got) {
        std::size_t beats = 0;
        for (const auto& m : got) beats += m.payload_variant.index() == proto::ToRadio::heartbeat;
        return beats >= kQueued && !got.empty() &&
               got.back().payload_variant.index() == proto::ToRadio::disconnect;
    });
    EXPECT_TRUE(all_arrived);
    runtime::block_on(end_radio(radio));
}

// Requests that reach the connection while a disconnect is under way: each one either went to
// the radio before the goodbye or was refused with a sentence; nothing follows the goodbye.
TEST_F(SerialRadio, NothingGoesToTheRadioAfterTheGoodbye) {
    constexpr std::size_t kRequests = 200;
    auto request = [](std::shared_ptr<Radio> r) -> runtime::Task<Status> {
        auto connecting = connected_session(r);
        VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
        co_return session_queue_to_radio(*session, heartbeat());
    };
    const auto outcomes = runtime::block_on(
        [](std::shared_ptr<Radio> r, auto request) -> runtime::Task<std::vector<Status>> {
            std::vector<runtime::JoinHandle<Status>> started;
            for (std::size_t i = 0; i < kRequests; ++i) {
                started.push_back(runtime::spawn(r->env.executor, request(r), "request"));
                if (i == kRequests / 2) {
                    auto ending = send_disconnect(r);
                    co_await std::move(ending);
                }
            }
            std::vector<Status> out;
            for (auto& s : started) {
                auto joined = co_await s.join();
                out.push_back(joined ? std::move(*joined) : Status{std::move(joined).error()});
            }
            co_return out;
        }(radio, request));
    std::size_t queued = 0;
    for (const auto& outcome : outcomes) {
        if (outcome) {
            ++queued;
        } else if (outcome.message() != "No radio connected") {
            EXPECT_EQ(outcome.message(), "The radio is being disconnected, so this wasn't sent");
        }
    }
    const bool said_goodbye = sim.wait_until([&](const std::vector<proto::ToRadio>& got) {
        return std::any_of(got.begin(), got.end(), [](const proto::ToRadio& m) {
            return m.payload_variant.index() == proto::ToRadio::disconnect;
        });
    });
    ASSERT_TRUE(said_goodbye);
    runtime::block_on(end_radio(radio));  // the link is closed: nothing more can come
    std::size_t before = 0, after = 0;
    bool said = false;
    for (const auto& m : sim.received()) {
        if (m.payload_variant.index() == proto::ToRadio::disconnect) said = true;
        if (m.payload_variant.index() == proto::ToRadio::heartbeat) ++(said ? after : before);
    }
    EXPECT_EQ(after, 0u);
    EXPECT_GE(before, queued);  // the session beats too
}

// A write's settings stand in the picture from its commit: a configuration answer to a request
// sent before it, still arriving, can't take them back; the answer to a request sent after it
// is the radio's word, also where the radio kept another value.
TEST(UnconfirmedWrites, OlderAnswersCantUndoAWriteTheNextAnswerIsTheRadiosWord) {
    const auto lora = [](std::uint32_t hop) {
        proto::Config c;
        c.payload_variant.emplace<proto::Config::lora>().hop_limit = hop;
        return c;
    };
    const auto reported = [&](RadioInfo& picture, UnconfirmedWrites& writes, std::uint32_t hop) {
        proto::FromRadio m;
        m.payload_variant.emplace<proto::FromRadio::config>(lora(hop));
        discovery::radio_info_apply(picture, m);
        writes.reapply(picture);
    };
    const auto hop_of = [](const RadioInfo& picture) {
        return std::get<proto::Config::lora>(picture.config.at(0).payload_variant).hop_limit;
    };
    RadioInfo picture;
    picture.config = {lora(3)};
    UnconfirmedWrites writes;
    writes.asked(1);  // a request on its way before the write
    proto::AdminMessage write;
    write.payload_variant.emplace<proto::AdminMessage::set_config>(lora(6));
    writes.add({write}, picture);
    EXPECT_EQ(hop_of(picture), 6u);
    writes.asked(2);               // the refresh after it
    reported(picture, writes, 3);  // the first request's answer
    EXPECT_EQ(hop_of(picture), 6u);
    writes.answered(1);
    reported(picture, writes, 5);  // the refresh's answer: the radio kept 5
    EXPECT_EQ(hop_of(picture), 5u);
    writes.answered(2);
    reported(picture, writes, 5);
    EXPECT_EQ(hop_of(picture), 5u);
}

}  // namespace
}  // namespace vantrel::radio
