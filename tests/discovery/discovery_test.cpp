#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include <nlohmann/json.hpp>

#include "discovery/device_json.h"
#include "json/json_parse.h"
#include "runtime/oneshot.h"
#include "runtime/run_util.h"
#include "sim/io_thread.h"
#include "sim/sim_server.h"
#include "vault/temp_folder.h"

namespace vantrel::discovery {
namespace {

using platform::PortError;
using runtime::testing::poll;

// Builds what a port listing would give for a USB adapter. The numbers decide whether the port
// counts as a likely radio, and the default serial S1 returns in the known boards key "10c4:S1".
PortEntry port_entry(std::string port, std::uint16_t vid, std::uint16_t pid,
                     std::optional<std::string> serial = "S1") {
    platform::UsbDetails usb{vid,          pid,          std::move(serial),
                             std::nullopt, std::nullopt, platform::UsbPosition{"1", {2}}};
    PortEntry e;
    // The key is made from usb and port, so it has to come before both are moved into the entry.
    e.key = port_key(usb, port);
    e.port = std::move(port);
    e.guess = classify_adapter(vid, pid);
    e.usb = std::move(usb);
    return e;
}

// Fills the three places an identity is gathered from: my_info for the number and pio_env,
// metadata for the firmware, and the node entry under that same number for names and model. Model
// 9 reads as RAK4631.
RadioInfo radio(std::uint32_t num, std::string long_name, std::int32_t hw_model) {
    RadioInfo r;
    r.my_info.emplace();
    r.my_info->my_node_num = num;
    r.my_info->pio_env = "rak4631";
    r.metadata.emplace();
    r.metadata->firmware_version = "2.8.0";
    proto::NodeInfo n;
    n.num = num;
    n.user.emplace();
    n.user->long_name = std::move(long_name);
    n.user->short_name = "ABCD";
    n.user->hw_model = hw_model;
    r.nodes[num] = n;
    return r;
}

// Probes that end when the test says so.
struct FakeProbes {
    // Keeps every start in order and is never emptied, so its size tells whether a pass opened a
    // port again.
    std::vector<std::string> started;
    // Holds the sending ends of the probes still waiting, by port. Dropping one would also end its
    // probe, with an empty answer.
    std::map<std::string, runtime::OneShot<ProbeOutcome>::Sender> pending;

    ProbeFn fn() {
        // The port is taken by value, so the coroutine owns its text while it waits.
        return [this](std::string port) -> runtime::Task<ProbeOutcome> {
            auto [tx, rx] = runtime::OneShot<ProbeOutcome>::create();
            started.push_back(port);
            pending.insert_or_assign(port, std::move(tx));
            auto got = co_await rx.get();
            // An empty RadioInfo stands for a port where no radio answered; it is also the outcome
            // when the sender is dropped.
            co_return got ? std::move(*got) : ProbeOutcome{RadioInfo{}};
        };
    }
    void finish(const std::string& port, const ProbeOutcome& outcome) {
        // The entry leaves the map before the outcome is sent, so whatever the result sets off
        // finds no old sender for this port. at throws when no probe waits there, which fails a
        // test that ends a probe never started.
        auto tx = std::move(pending.at(port));
        pending.erase(port);
        tx.send(outcome);
    }
};

struct Events {
    std::vector<nlohmann::json> lists;
    // Called from inside the sink, as a receiver that calls back into the discovery would.
    std::function<void()> on_event;
    EventSink fn() {
        // The list is stored before on_event runs, so a callback already sees the new event
        // counted in lists.
        return EventSink([this](std::string_view type, JsonPayload payload) {
            // Written text, so the members reach the page in their order.
            EXPECT_TRUE(std::holds_alternative<JsonText>(payload));
            Json data = json::payload_tree(std::move(payload));
            EXPECT_EQ(type, "devices");
            lists.push_back(std::move(data));
            if (on_event) on_event();
        });
    }
    // The probe states of the last list, in order.
    std::vector<std::string> last_states() const {
        // Drives have no probe state and are skipped, so positions here count serial ports only.
        // At least one event must have come before this is called.
        std::vector<std::string> out;
        for (const auto& e : lists.back())
            if (e["kind"] == "serial") out.push_back(e["probe"]["state"]);
        return out;
    }
};

struct DiscoveryFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<Discovery> d = std::make_shared<Discovery>();
    std::vector<PortEntry> ports;
    std::vector<Uf2Drive> drives;
    FakeProbes probes;
    Events events;
    vault::testing::TempFolder tmp;
    std::shared_ptr<DiscoveryEnv> env = std::make_shared<DiscoveryEnv>();
    bool off_runtime = false;        // inside env->run_blocking
    std::vector<bool> listed_where;  // per port listing: whether it ran inside run_blocking

    void SetUp() override {
        // The callbacks read the fixture's members at the time of the call, so a test plugs or
        // unplugs a device by changing ports or drives before its next pass.
        env->list_ports = [this] {
            listed_where.push_back(off_runtime);
            return ports;
        };
        env->scan_drives = [this] { return drives; };
        env->known_boards_file = known_boards_path(tmp.path());
        env->emit = events.fn();
        env->probe = probes.fn();
        env->executor = io.get_executor();
        env->clock = clock;
        // Runs the work in place, with the flag raised only around it. A port listing made
        // meanwhile is thereby recorded as true in listed_where.
        env->run_blocking = [this](std::function<void()> fn) -> runtime::Task<void> {
            off_runtime = true;
            fn();
            off_runtime = false;
            co_return;
        };
    }
    // Polling after the pass lets each spawned probe run up to its wait. On return it is therefore
    // in probes.started and can be ended with finish.
    PassOutcome pass() {
        auto out = run_discovery_pass(*d, *env,
                                      [this](const ProbeStart& p) { spawn_probe_port(p, d, env); });
        poll(io);
        return out;
    }
    // Polls after sending, so the outcome has been taken in, and any event sent, before the test
    // goes on.
    void finish(const std::string& port, const ProbeOutcome& outcome) {
        probes.finish(port, outcome);
        poll(io);
    }
    // The list is copied into a member so that the returned reference has something to point to.
    // The next call replaces that copy, so a reference from an earlier call must not be used after
    // it.
    const DeviceEntry::Serial& serial(std::size_t i) {
        devices_ = discovery_devices(*d);
        return std::get<DeviceEntry::Serial>(devices_.at(i).value);
    }
    std::vector<DeviceEntry> devices_;
};

TEST_F(DiscoveryFixture, LikelyRadioGoesFromProbingToMeshtasticAndIsLearnt) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60), port_entry("/dev/ttyUSB1", 0x0403, 0x6001),
             port_entry("/dev/ttyACM0", 0x239A, 0x0029)};
    // Sorted by name, ttyACM0 comes first, then ttyUSB0 and ttyUSB1, which is why the likely radio
    // is at index 1 below.
    std::sort(ports.begin(), ports.end(), [](auto& a, auto& b) { return a.port < b.port; });
    auto out = pass();
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(probes.started, std::vector<std::string>{"/dev/ttyUSB0"});
    ASSERT_EQ(events.lists.size(), 1u);
    // A bootloader and an adapter that is no likely radio are never probed.
    EXPECT_EQ(events.last_states(), (std::vector<std::string>{"idle", "probing", "idle"}));

    finish("/dev/ttyUSB0", radio(43981, "Base", 9));
    ASSERT_EQ(events.lists.size(), 2u);
    EXPECT_EQ(events.last_states(), (std::vector<std::string>{"idle", "meshtastic", "idle"}));
    // Node number 43981 is 0xABCD, so the id is written with eight hex digits as !0000abcd.
    const auto& id = std::get<ProbeState::Meshtastic>(serial(1).probe.value).identity;
    EXPECT_EQ(id,
              (RadioIdentity{43981, "!0000abcd", "Base", "ABCD", "RAK4631", "rak4631", "2.8.0"}));
    // The board is on file as soon as the probe has ended, under vendor number and serial, without
    // the port name. The radio can thus be recognised on another port.
    EXPECT_EQ(load_known_boards(env->known_boards_file),
              (KnownBoards{{"10c4:S1", {"RAK4631", "rak4631"}}}));

    // The next pass attaches the learnt board: a change, but no new probe.
    out = pass();
    EXPECT_TRUE(out.changed);
    EXPECT_TRUE(out.probes.empty());
    EXPECT_EQ(serial(1).known, (KnownBoard{"RAK4631", "rak4631"}));
    EXPECT_EQ(events.lists.size(), 3u);
    // Nothing differs this time, and an unchanged list sends no event.
    out = pass();
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(events.lists.size(), 3u);
}

// The first pass reads the file even with no device present. The file is then replaced by an empty
// object before the second pass, which must still know the board from the first reading.
TEST_F(DiscoveryFixture, NoDevicesNoEventAndTheKnownFileIsReadOnce) {
    { std::ofstream(*env->known_boards_file) << R"({"10c4:S1": ["T_BEAM", "tbeam"]})"; }
    EXPECT_FALSE(pass().changed);
    // The list was empty before and still is, so there is no change to report.
    EXPECT_TRUE(events.lists.empty());
    EXPECT_EQ(d->known.size(), 1u);
    { std::ofstream(*env->known_boards_file) << "{}"; }
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    pass();
    EXPECT_EQ(serial(0).known, (KnownBoard{"T_BEAM", "tbeam"}));
}

TEST_F(DiscoveryFixture, PortFailuresBecomeUnavailableAndStayUntilForgotten) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    pass();
    // A busy port and a missing permission set separate flags along with the reason text, so the
    // two can be told apart without reading it.
    finish("/dev/ttyUSB0", PortError{PortError::Kind::Busy, "/dev/ttyUSB0", ""});
    EXPECT_EQ(serial(0).probe, (ProbeState{ProbeState::Unavailable{
                                   "/dev/ttyUSB0 is in use by another program", false, true}}));
    // A failed port is not tried again by later passes; it takes forget_probe to bring a second
    // start.
    pass();
    EXPECT_EQ(probes.started.size(), 1u);

    ASSERT_TRUE(forget_probe(*d, serial(0).key));
    pass();
    EXPECT_EQ(probes.started.size(), 2u);
    finish("/dev/ttyUSB0", PortError{PortError::Kind::PermissionDenied, "/dev/ttyUSB0", ""});
    const auto& u = std::get<ProbeState::Unavailable>(serial(0).probe.value);
    EXPECT_TRUE(u.permission);
    EXPECT_FALSE(u.busy);
}

TEST_F(DiscoveryFixture, HeldPortsAreInUseAndReleaseForgetsOnlyThatPort) {
    // One name is the beginning of the other, so comparing by prefix would release COM11 along
    // with COM1.
    ports = {port_entry("COM1", 0x10C4, 0xEA60, "A"), port_entry("COM11", 0x10C4, 0xEA60, "B")};
    pass();
    finish("COM1", RadioInfo{});
    finish("COM11", RadioInfo{});
    EXPECT_EQ(events.last_states(), (std::vector<std::string>{"noAnswer", "noAnswer"}));
    // Holding a port overrides its stored answer in the next pass, with no new probe.
    hold_port(*d, "COM1");
    pass();
    EXPECT_EQ(events.last_states(), (std::vector<std::string>{"inUse", "noAnswer"}));
    // Releasing also forgets the old answer, so COM1 is probed afresh, while COM11 keeps noAnswer
    // and is not started again.
    release_port(*d, "COM1");
    pass();
    EXPECT_EQ(events.last_states(), (std::vector<std::string>{"probing", "noAnswer"}));
    EXPECT_EQ(probes.started, (std::vector<std::string>{"COM1", "COM11", "COM1"}));
}

// A pause holds back only the probes: the port is still listed, as idle, and the first pass after
// the pause starts the probe that was due.
TEST_F(DiscoveryFixture, PausedDiscoveryStartsNoProbe) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    discovery_set_paused(*d, true);
    pass();
    pass();
    EXPECT_EQ(events.last_states(), std::vector<std::string>{"idle"});
    EXPECT_TRUE(probes.started.empty());
    discovery_set_paused(*d, false);
    pass();
    EXPECT_EQ(events.last_states(), std::vector<std::string>{"probing"});
    EXPECT_EQ(probes.started.size(), 1u);
}

// A probe let go of (reprobe_device, release) still holds its port: its result must not count,
// and no second probe may open the port until it has ended.
TEST_F(DiscoveryFixture, ReprobeWhileRunningDiscardsTheStaleResultAndWaitsForThePort) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    pass();
    ASSERT_TRUE(forget_probe(*d, serial(0).key));
    // The port counts as Probing although this pass starts nothing, because the abandoned probe
    // still has it open.
    auto out = pass();
    EXPECT_TRUE(out.probes.empty());
    EXPECT_EQ(probes.started.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ProbeState::Probing>(serial(0).probe.value));

    // Neither the event count nor the state may move when the abandoned probe ends with a radio in
    // hand; "Stale" must not reach the list.
    const auto before = events.lists.size();
    finish("/dev/ttyUSB0", radio(1, "Stale", 9));
    EXPECT_EQ(events.lists.size(), before);
    EXPECT_TRUE(std::holds_alternative<ProbeState::Probing>(serial(0).probe.value));

    // Its end did free the port, so this pass may open it again, and this time the result counts.
    out = pass();
    ASSERT_EQ(out.probes.size(), 1u);
    EXPECT_EQ(probes.started.size(), 2u);
    finish("/dev/ttyUSB0", radio(2, "Fresh", 9));
    EXPECT_EQ(std::get<ProbeState::Meshtastic>(serial(0).probe.value).identity.longName, "Fresh");
}

// The port goes away while its probe runs. The late result must neither bring the entry back nor
// send an event.
TEST_F(DiscoveryFixture, UnpluggedDuringTheProbeDiscardsTheResult) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    pass();
    ports.clear();
    pass();
    const auto before = events.lists.size();
    EXPECT_EQ(events.lists.back(), nlohmann::json::array());
    finish("/dev/ttyUSB0", RadioInfo{});
    EXPECT_EQ(events.lists.size(), before);
    // Both records have to be empty once the probe has ended; a port left in probing_ports would
    // count as still open when it is plugged in again.
    EXPECT_TRUE(d->probes.empty());
    EXPECT_TRUE(d->probing_ports.empty());
}

// The sink may call back into the discovery (here: read the list, and run a pass that changes
// it); nothing may hold the discovery lock around it, and the events still come in the order
// the list changed.
TEST_F(DiscoveryFixture, ASinkThatCallsBackInGetsEveryListInOrder) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    std::vector<std::size_t> seen_sizes;
    bool unplug_once = true;
    // The second event is the Meshtastic one. During it the callback unplugs the port and runs a
    // pass of its own, whose event has to come third; the flag is cleared first so that this
    // happens only once.
    events.on_event = [&] {
        seen_sizes.push_back(discovery_devices(*d).size());
        if (events.lists.size() == 2 && unplug_once) {
            unplug_once = false;
            ports.clear();
            // An empty start function is enough here, since with no ports there is no probe to
            // start.
            run_discovery_pass(*d, *env, {});
        }
    };
    pass();
    finish("/dev/ttyUSB0", radio(43981, "Base", 9));
    ASSERT_EQ(events.lists.size(), 3u);
    EXPECT_EQ(events.lists[0][0]["probe"]["state"], "probing");
    EXPECT_EQ(events.lists[1][0]["probe"]["state"], "meshtastic");
    EXPECT_EQ(events.lists[2], nlohmann::json::array());
    // The size is noted before the nested pass, so the second event still sees one device and only
    // the third sees none.
    EXPECT_EQ(seen_sizes, (std::vector<std::size_t>{1, 1, 0}));
    // The last event must match the stored list, or a receiver would be left showing an old state.
    EXPECT_EQ(events.lists.back(), nlohmann::json::parse(devices_to_json(discovery_devices(*d))));
}

// A probe that found a radio learns its board off the runtime's threads: the port listing and
// the file work run inside env->run_blocking.
TEST_F(DiscoveryFixture, LearningAfterAProbeRunsOnTheBlockingRunner) {
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    pass();
    // Drops the record of the pass's own listing, so the one entry checked below comes from the
    // learning.
    listed_where.clear();
    finish("/dev/ttyUSB0", radio(43981, "Base", 9));
    EXPECT_EQ(listed_where, std::vector<bool>{true});
    EXPECT_EQ(load_known_boards(env->known_boards_file).size(), 1u);
}

// "com7" differs from COM7 only in case and must teach nothing. The second board learnt on COM7
// replaces the first, since both have the same vendor number and serial, in memory as well as on
// file.
TEST_F(DiscoveryFixture, LearnBoardMatchesThePortExactlyAndKeepsTheLatest) {
    ports = {port_entry("COM7", 0x239A, 0x8029, "AB12CD")};
    const RadioIdentity a{1, "!00000001", "", "", "RAK4631", "rak4631", ""};
    const RadioIdentity b{1, "!00000001", "", "", "TRACKER_T1000_E", "t1000-e", ""};
    learn_board(*d, *env, "com7", a);
    EXPECT_TRUE(d->known.empty());
    learn_board(*d, *env, "COM7", a);
    learn_board(*d, *env, "COM7", b);
    const KnownBoards want{{"239a:AB12CD", {"TRACKER_T1000_E", "t1000-e"}}};
    EXPECT_EQ(d->known, want);
    EXPECT_EQ(load_known_boards(env->known_boards_file), want);
}

// A board learnt before the first pass whose file write failed stays known for the run.
TEST_F(DiscoveryFixture, TheFirstLoadKeepsBoardsLearntBeforeIt) {
    { std::ofstream(tmp.path() / "plain") << "x"; }
    // The parent of this path is an ordinary file, so no file can be made below it and the write
    // fails.
    env->known_boards_file = tmp.path() / "plain" / "known-boards.json";
    ports = {port_entry("COM7", 0x239A, 0x8029, "AB12CD")};
    learn_board(*d, *env, "COM7", {1, "!00000001", "", "", "RAK4631", "rak4631", ""});
    // This pass does the first load. It finds no file and must add to the boards already in memory
    // instead of replacing them.
    pass();
    EXPECT_EQ(serial(0).known, (KnownBoard{"RAK4631", "rak4631"}));
}

// The interval is one second: 999 ms bring no second listing and one more millisecond does. The
// manual clock makes that edge exact, without real waiting.
TEST_F(DiscoveryFixture, LoopPassesAtOnceThenEveryInterval) {
    std::size_t listings = 0;
    env->list_ports = [&] {
        ++listings;
        return ports;
    };
    auto loop = runtime::spawn(io.get_executor(), discovery_loop(d, env), "loop");
    poll(io);
    EXPECT_EQ(listings, 1u);
    clock->advance(std::chrono::milliseconds(999));
    poll(io);
    EXPECT_EQ(listings, 1u);
    // Plugged in between two passes, the port is noticed only when the next one runs.
    ports = {port_entry("/dev/ttyUSB0", 0x10C4, 0xEA60)};
    clock->advance(std::chrono::milliseconds(1));
    poll(io);
    EXPECT_EQ(listings, 2u);
    EXPECT_EQ(events.last_states(), std::vector<std::string>{"probing"});
    EXPECT_EQ(probes.started.size(), 1u);
    // The loop never ends by itself; the pending probe is let go with it.
    loop.abort();
    // Ends the probe left over from the loop, and polls the io context, so the aborted loop can
    // come to its end before finished() is read.
    finish("/dev/ttyUSB0", RadioInfo{});
    EXPECT_TRUE(loop.finished());
}

// The whole path against the simulated radio on a pty: the pass shows the port Probing, the
// real probe reads the radio and the list turns Meshtastic.
TEST(DiscoveryWithSimRadio, PassGoesFromProbingToMeshtastic) {
    sim::SimRadio radio;
    auto pty = sim::SimPtyRadio::start(radio);
    ASSERT_TRUE(pty.ok()) << pty.message();
    // Tasks run on this object's own thread, so the states gathered below are shared between
    // threads and need the mutex.
    sim::IoThread io;
    vault::testing::TempFolder tmp;
    const std::string port = (*pty)->port_path();

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> states;
    auto d = std::make_shared<Discovery>();
    auto env = std::make_shared<DiscoveryEnv>();
    // The pty has no USB details of its own; these numbers make it count as a likely radio, or the
    // pass would leave it idle.
    env->list_ports = [port] { return std::vector<PortEntry>{port_entry(port, 0x10C4, 0xEA60)}; };
    env->known_boards_file = known_boards_path(tmp.path());
    // The first list comes from the pass on the test's thread, the second from the probe on the io
    // thread.
    env->emit = EventSink([&](std::string_view, JsonPayload payload) {
        Json list = json::payload_tree(std::move(payload));
        std::lock_guard lock(m);
        states.push_back(list.at(0).at("probe").at("state"));
        cv.notify_all();
    });
    runtime::Clock* clock = &io.clock();
    env->probe = [clock](std::string p) -> runtime::Task<ProbeOutcome> {
        // The real probe takes the place of FakeProbes here: it opens the pty and reads the
        // simulated radio, on the io thread's own clock.
        auto running =
            probe_radio({std::move(p), std::chrono::seconds(10), std::nullopt, false}, *clock);
        ProbeOutcome outcome = co_await std::move(running);
        co_return outcome;
    };
    env->executor = io.executor();
    run_discovery_pass(*d, *env, [&](const ProbeStart& p) { spawn_probe_port(p, d, env); });
    {
        std::unique_lock lock(m);
        // Waits on the number of events, so one that came before the wait began is not missed.
        // Twenty seconds leave room beyond the ten handed to the probe, and on a timeout the
        // assertion fails instead of the test hanging.
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return states.size() == 2; }));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"probing", "meshtastic"}));
    const auto list = nlohmann::json::parse(devices_to_json(discovery_devices(*d)));
    EXPECT_EQ(list[0]["probe"]["identity"]["nodeId"], "!0badcafe");
    // Read straight after the Meshtastic event, so the board has to be on file by the time that
    // event goes out.
    EXPECT_EQ(load_known_boards(env->known_boards_file),
              (KnownBoards{{"10c4:S1", {"RAK4631", "rak4631"}}}));
}

// Compares whole text, which fixes the order of the members as well as their values. A missing
// value is written as null and not left out.
TEST(DeviceJson, GoldenText) {
    DeviceEntry::Serial a;
    a.key = "serial:10c4:ea60:0001@/dev/ttyUSB0";
    a.port = "/dev/ttyUSB0";
    // USB numbers are written in decimal, 0x10C4 as 4292 and 0xEA60 as 60000, and the position of
    // bus 1 with ports 4 and 2 becomes "1-4.2".
    a.usb = platform::UsbDetails{0x10C4,         0xEA60,       "0001",
                                 "Silicon Labs", std::nullopt, platform::UsbPosition{"1", {4, 2}}};
    a.guess = classify_adapter(0x10C4, 0xEA60);
    // The largest 32-bit node number must stay positive in the text, and the quotes in the name
    // must be escaped.
    a.probe = {ProbeState::Meshtastic{
        {4294967295u, "!ffffffff", "Base \"1\"", "B1", "HW_300", "tbeam", "2.8.0"}}};
    a.known = KnownBoard{"TBEAM", "tbeam"};
    // A port without USB details: usb, guess and known are all null, while the key and probe are
    // still there.
    DeviceEntry::Serial b;
    b.key = "serial:2e8a:000a:@x";
    b.port = "x";
    b.probe = {ProbeState::Unavailable{"Couldn't open C:\\x: \"no\"", true, false}};
    Uf2Drive drive{"uf2:/media/u/RPI-RP2", "RPI-RP2",    "RPI-RP2",          "Raspberry Pi RP2",
                   "/media/u/RPI-RP2",     std::nullopt, BoardFamily::rp2040};
    const std::vector<DeviceEntry> list = {{a}, {b}, {drive}};
    const std::string want =
        R"([{"kind":"serial","key":"serial:10c4:ea60:0001@/dev/ttyUSB0","port":"/dev/ttyUSB0",)"
        R"("usb":{"vid":4292,"pid":60000,"serial":"0001","manufacturer":"Silicon Labs",)"
        R"("product":null,"location":"1-4.2"},"guess":{"family":"esp32","bootloader":false,)"
        R"("likelyRadio":true,"bridge":"CP210x USB-serial","windowsDriver":null},)"
        R"("probe":{"state":"meshtastic","identity":{"nodeNum":4294967295,"nodeId":"!ffffffff",)"
        R"("longName":"Base \"1\"","shortName":"B1","hwModel":"HW_300","pioEnv":"tbeam",)"
        R"("firmware":"2.8.0"}},"known":{"hwModel":"TBEAM","pioEnv":"tbeam"}},)"
        R"({"kind":"serial","key":"serial:2e8a:000a:@x","port":"x","usb":null,"guess":null,)"
        R"("probe":{"state":"unavailable","reason":"Couldn't open C:\\x: \"no\"",)"
        R"("permission":true,"busy":false},"known":null},)"
        R"({"kind":"uf2Drive","key":"uf2:/media/u/RPI-RP2","mount":"/media/u/RPI-RP2",)"
        R"("blockDevice":null,"label":"RPI-RP2","boardId":"RPI-RP2","model":"Raspberry Pi RP2",)"
        R"("family":"rp2040"}])";
    EXPECT_EQ(devices_to_json(list), want);
    EXPECT_EQ(devices_to_json({}), "[]");
}

TEST(DeviceJson, ProbeStates) {
    // The number held by Probing is for use inside the program; the text for that state has no
    // trace of it.
    struct Case {
        ProbeState state;
        std::string text;
    } cases[] = {
        {{ProbeState::Idle{}}, R"({"state":"idle"})"},
        {{ProbeState::Probing{7}}, R"({"state":"probing"})"},
        {{ProbeState::NoAnswer{}}, R"({"state":"noAnswer"})"},
        {{ProbeState::InUse{}}, R"({"state":"inUse"})"},
    };
    for (const auto& c : cases) {
        DeviceEntry::Serial s{"k", "p", std::nullopt, std::nullopt, c.state, std::nullopt};
        EXPECT_EQ(devices_to_json({{s}}),
                  R"([{"kind":"serial","key":"k","port":"p","usb":null,"guess":null,"probe":)" +
                      c.text + R"(,"known":null}])");
    }
}

}  // namespace
}  // namespace vantrel::discovery
