// The Bluetooth road against the simulated radio (connected over its link, or not at all), the
// loopback release server and the simulated DFU bootloader behind the fake central, on the
// manual clock: its events in order, and the refusals that come before any radio is touched.
#include "firmware/bluetooth_road.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "firmware/dfu_bootloader_sim.h"
#include "firmware/downloads.h"
#include "firmware/zip_fixture.h"
#include "proto/ports.h"
#include "radio/requests_fixture.h"
#include "sim/http_sim.h"
#include "vault/temp_folder.h"

namespace vantrel::firmware {
namespace {

using namespace std::chrono_literals;
using platform::BleAddress;

// Lines are written as Event::line has them: stage, message and percent. The fixture's sink
// compares with this one exactly to decide when the bootloader appears, so a changed wording must
// be changed here too.
constexpr const char* kAsking = "bootloader|Asking the radio to restart into its update mode|-";
constexpr const char* kPrepare = "prepare|Getting firmware ready|0";
// The 58 seconds hold only for a bootloader found 2 s into the 60 s search, so tests that expect
// this line call bootloader_after(2s).
constexpr const char* kWatching =
    "bootloader|Found 0A:1B:2C:3D:4E:60 in update mode. With no radio connected, Vantrel can't "
    "tell which radio is yours, so it watches for 58 more seconds that no other one is in update "
    "mode.|-";
// The events from the start of the search on, for the 1030 byte image that dfu_zip makes by
// default. The percentages fit a report for each 200 bytes: 200 of 1030 is 19.4, 400 is 38.8, 1000
// is 97.1, and the last 30 bytes make it 100. Another image size would give other lines.
const std::vector<std::string> kAfterSearch = {
    "bootloader|Looking for the radio in update mode|-",
    "bootloader|Connecting to the radio's bootloader|-",
    "write|The radio is making room for the new firmware|0",
    "write|Sending the firmware over Bluetooth|19",
    "write|Sending the firmware over Bluetooth|39",
    "write|Sending the firmware over Bluetooth|58",
    "write|Sending the firmware over Bluetooth|78",
    "write|Sending the firmware over Bluetooth|97",
    "write|Sending the firmware over Bluetooth|100",
    "verify|The radio is checking the firmware|-",
    "reboot|The radio is restarting with the new firmware|-",
};

// The default of 1030 bytes is just above the 1024 that the package reader still calls empty.
// Tests that must tell packages apart pass different sizes and check which one arrived.
Bytes dfu_zip(std::size_t image_bytes = 1030) {
    return vantrel::testing::make_zip(
        {{"manifest.json",
          R"({"manifest":{"application":{"dat_file":"a.dat","bin_file":"a.bin"}}})"},
         {"a.dat", "init"},
         {"a.bin", std::string(image_bytes, 'x')}});
}

std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

struct Event {
    std::string line;  // "stage|message|percent", percent rounded, "-" for none
    runtime::TimePoint at;
};

// Joins the connected-radio scenario with a release server, a temporary folder and a fake
// Bluetooth central, all driven by one manual clock. A test first calls start() for a connected
// radio or no_radio() for none, then sets up bootloaders and files, calls run() and checks the
// events and what the simulated bootloader received.
struct BleRoad : radio::testing::RequestScenario {
    BleRoad() {
        // Both addresses lead to the loopback server, so no test reaches the network.
        fw.endpoints = {server.base() + "/api", server.base() + "/fw"};
        fw.folder = temp.path() / "firmware";
        central->adapter_list = {adapter};
        ble.central = central;
        ble.clock = clock;
    }

    // A radio that is not connected.
    void no_radio() {
        // Replaces the scenario's radio with one whose link can't be opened, so the road finds no
        // current target and has nothing to ask for a restart.
        radio::RadioEnv env;
        env.executor = io.get_executor();
        env.clock = clock;
        env.open_link = [](link::ConnectTarget) -> runtime::Task<Result<link::LinkHandle>> {
            co_return fail("The radio is not there");
        };
        radio = std::make_shared<radio::Radio>(std::move(env));
    }

    // The bootloader starts advertising `after` the road begins.
    void bootloader_after(runtime::Duration after) {
        // The delay counts from this call, not from run(). They agree because the clock stands
        // still until run() moves it, so call this right before run() with nothing that advances
        // the clock in between.
        adapter->add_advertising(bootloader, clock->now() + after);
    }

    // Publishes the manifest of release 2.7.0 for the board rak4631 and just one of the files it
    // lists. Fetching another listed file would fail, so a test that passes has also shown that
    // the road chose the served one.
    void serve_release(const std::string& manifest_files, const std::string& name,
                       const Bytes& file) {
        server.set("/fw/2.7.0/firmware-rak4631-2.7.0.mt.json",
                   {200, fmt::format(R"({{"version":"2.7.0","mcu":"nrf52840","files":[{}]}})",
                                     manifest_files)});
        server.set("/fw/2.7.0/" + name, {200, as_text(file)});
    }
    // The checksum is that of the bytes given, so an entry for a file that is also served must be
    // made from the same bytes.
    static std::string file_entry(const std::string& name, const Bytes& file) {
        return fmt::format(R"({{"name":"{}","md5":"{}"}})", name, firmware_md5_hex(file));
    }
    std::string chosen(const std::string& name, const Bytes& content) {
        const auto path = temp.path() / name;
        // The stream is a temporary that closes at the end of this statement, so the file is fully
        // written before its path is returned.
        std::ofstream(path, std::ios::binary) << as_text(content);
        return path.string();
    }

    // Runs the road to its end. Work on other threads (file reads, downloads) is waited for;
    // the clock moves only while nothing else can make progress and a timer waits.
    Result<FlashOutcome> run(FlashRequest request) {
        // Event times are measured from here. The clock moves in steps of 100 ms, so times that
        // are a multiple of that can be compared exactly.
        started = clock->now();
        // Kept in a local, like the request, so that both last while the loop below drives the
        // road.
        BluetoothRoadEnv parts{fw, sink, radio, ble, {}};
        auto h = spawn(bluetooth_road(parts, request));
        std::size_t seen = events.size();
        // The count of rounds ends a road that hangs with no timer waiting: the clock then never
        // moves, and the 300 s limit below is never reached.
        for (int idle = 0, rounds = 0; !h.finished() && rounds < 2'000'000; ++rounds) {
            settle();
            // A new event is progress, so the wait for quiet starts over.
            if (events.size() != seen) {
                seen = events.size();
                idle = 0;
                continue;
            }
            std::this_thread::yield();
            // More than 200 quiet rounds must pass before each step of the clock. That gives other
            // threads the time to finish a file read or a download; stepping sooner would let
            // simulated time run on while they work, and upset the timings that tests check.
            if (++idle > 200 && clock->pending_timers() > 0) {
                advance(100ms);
                idle = 0;
            }
            // Five times the length of the search, so a full minute of searching is never cut
            // short.
            if (clock->now() - started > 300s) break;
        }
        if (!h.finished()) return fail("the road did not end");
        return result_of(std::move(h));
    }

    // Leaves a single line for a run of download events, because how many arrive depends on how
    // the data comes in. Steps of 0, 40 and 100 percent in a row come out as just the last,
    // "prepare|Downloading firmware|100"; other events are kept one by one.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (out.empty() || !e.line.starts_with("prepare|Downloading firmware|") ||
                !out.back().starts_with("prepare|Downloading firmware|"))
                out.push_back(e.line);
            else
                out.back() = e.line;  // the download's steps, down to its last
        return out;
    }
    // Gives the time of the first event whose line begins with prefix, counted from the start of
    // the run. If there is none the test is marked failed and the zero returned means nothing.
    runtime::Duration at(std::string_view prefix) const {
        for (const auto& e : events)
            if (e.line.starts_with(prefix)) return e.at - started;
        ADD_FAILURE() << "no event " << prefix;
        return {};
    }
    // Looks through the packets the simulated radio was sent for an admin message asking for DFU
    // mode with the value true. Packets on other ports and messages that don't decode are passed
    // over. Without a simulated radio the answer is no.
    bool asked_to_restart() const {
        if (!sim) return false;
        for (const auto& p : sent_packets()) {
            const auto& d = std::get<proto::ZoziPacket::decoded>(p.payload_variant);
            if (d.portnum != proto::port_number(proto::PortNum::ADMIN_APP)) continue;
            auto m = proto::decode_admin_message(d.payload);
            if (!m.ok()) continue;
            const auto* dfu =
                std::get_if<proto::AdminMessage::enter_dfu_mode_request>(&m->payload_variant);
            if (dfu && *dfu) return true;
        }
        return false;
    }

    sim::HttpSim server;
    vault::testing::TempFolder temp;
    Firmware fw;
    std::shared_ptr<platform::FakeBleCentral> central =
        std::make_shared<platform::FakeBleCentral>(*clock);
    std::shared_ptr<platform::FakeBleAdapter> adapter =
        std::make_shared<platform::FakeBleAdapter>(*clock);
    ble::BleEnv ble;
    std::shared_ptr<platform::FakeBlePeripheral> bootloader =
        std::make_shared<platform::FakeBlePeripheral>(*BleAddress::parse("0A:1B:2C:3D:4E:60"),
                                                      *clock);
    // Refers to the bootloader above, which must therefore stay declared before it.
    testing::DfuBootloaderSim dfu{*bootloader};
    // When set, the bootloader shows up at the moment the road reports that it asks the radio to
    // restart, as a real radio's would. While it is false, the bootloader appears only if the test
    // adds it.
    bool bootloader_on_request = false;
    // A bootloader advertising the DFU service that isn't the radio's.
    std::shared_ptr<platform::FakeBlePeripheral> other_bootloader() {
        auto p = std::make_shared<platform::FakeBlePeripheral>(
            *BleAddress::parse("0A:00:00:00:00:01"), *clock);
        // The advertised service is what makes the search count this peripheral as a bootloader.
        // No DfuBootloaderSim stands behind it.
        platform::BlePeripheralProperties props;
        props.services = {kDfuService};
        p->props = props;
        return p;
    }
    runtime::TimePoint started{};
    std::vector<Event> events;
    // Turns each event into its line and notes the time. Two checks hold for every event of every
    // test here: the type is "flash" and the instructions are null.
    EventSink sink{[this](std::string_view type, JsonPayload p) {
        EXPECT_EQ(type, "flash");
        const auto j = nlohmann::json::parse(std::get<JsonText>(p).text);
        EXPECT_TRUE(j["instructions"].is_null());
        const std::string percent =
            j["percent"].is_null() ? "-" : fmt::format("{:.0f}", j["percent"].get<double>());
        events.push_back({fmt::format("{}|{}|{}", j["stage"].get<std::string>(),
                                      j["message"].get<std::string>(), percent),
                          clock->now()});
        // This runs inside the road's own report, so the bootloader is there before the road goes
        // on to search. It has to be known to the adapter first, as the announcement carries only
        // its address.
        if (bootloader_on_request && events.back().line == kAsking) {
            adapter->add_known(bootloader);
            adapter->announce(platform::BleAdapterEventKind::discovered, bootloader->address());
        }
    }};
};

TEST_F(BleRoad, AReleaseWithTheRadioConnected) {
    start();
    const Bytes zip = dfu_zip();
    // The UF2 file is listed first with the checksum of no bytes and is never served, so the test
    // passes only if the road goes past it to the -ota.zip.
    serve_release(file_entry("firmware-rak4631-2.7.0.uf2", {}) + "," +
                      file_entry("firmware-rak4631-2.7.0-ota.zip", zip),
                  "firmware-rak4631-2.7.0-ota.zip", zip);
    // Its bootloader begins to advertise once the radio was asked to restart; another radio's
    // was there before.
    bootloader_on_request = true;
    adapter->add_advertising(other_bootloader(), clock->now());
    auto r =
        run({"bluetooth", ReleaseSource{"2.7.0"}, InstallMode::Update, false, {}, "rak4631", {}});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->backup_path, std::nullopt);
    EXPECT_EQ(r->verified_version, std::nullopt);
    EXPECT_EQ(r->note, "Your settings, channels and keys are kept. Reconnect from Radios.");

    // kWatching is missing here: the road knows which radio it asked to restart, so it connects
    // without watching out the minute.
    std::vector<std::string> expected = {kPrepare, "prepare|Downloading firmware|100", kAsking};
    expected.insert(expected.end(), kAfterSearch.begin(), kAfterSearch.end());
    EXPECT_EQ(lines(), expected);
    EXPECT_TRUE(asked_to_restart());
    // The road pauses after the request, which gives the radio time to restart before the search
    // begins.
    EXPECT_GE(at("bootloader|Looking") - at(kAsking), 3s);
    // The road let go of the connection.
    EXPECT_FALSE(result_of(spawn(radio::current_target(radio))).has_value());
    EXPECT_EQ(dfu.image.size(), 1030u);
    EXPECT_EQ(as_text(dfu.init_packet), "init");
    EXPECT_TRUE(dfu.activated);
}

// The connection ends only once the radio has the restart request, however slowly the link
// writes: ending it at once would drop the request still waiting to be written.
TEST_F(BleRoad, TheRestartRequestOutlastsASlowWriter) {
    // The writer's delay runs on the manual clock, so run() passes one delay of 500 ms in five
    // steps. The bootloader appears whether or not the request was really sent, so only
    // asked_to_restart() shows that it got through.
    start();
    links->clock = clock;
    links->write_delay = 500ms;
    bootloader_on_request = true;
    auto r = run({"bluetooth",
                  FileSource{chosen("update.zip", dfu_zip())},
                  InstallMode::Update,
                  false,
                  {},
                  {},
                  {}});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(asked_to_restart());
    EXPECT_TRUE(dfu.activated);
}

TEST_F(BleRoad, AChosenPackageWithoutAConnectedRadio) {
    no_radio();
    bootloader_after(2s);
    auto r = run({"bluetooth",
                  FileSource{chosen("update.zip", dfu_zip())},
                  InstallMode::Update,
                  true,
                  {},
                  {},
                  {}});
    ASSERT_TRUE(r.ok()) << r.message();
    // The watching line belongs right after the first line of the search, and the rest of
    // kAfterSearch follows unchanged.
    std::vector<std::string> expected = {kPrepare, kAfterSearch.front(), kWatching};
    expected.insert(expected.end(), kAfterSearch.begin() + 1, kAfterSearch.end());
    EXPECT_EQ(lines(), expected);
    // No restart request and no pause: the search starts at once. With no radio to tie a
    // bootloader to, it watches the whole minute that no other one shows before it updates.
    EXPECT_EQ(at("bootloader|Looking"), 0s);
    // Found after 2 s and connected to after 60 s, which are the 58 seconds that the watching line
    // announces.
    EXPECT_EQ(at("bootloader|Found"), 2s);
    EXPECT_EQ(at("bootloader|Connecting"), 60s);
    EXPECT_TRUE(dfu.activated);
}

// With no radio connected, a bootloader that shows at any time of the search beside the first
// one makes it impossible to tell which is the radio's: the road stops at once, naming both,
// and updates neither.
TEST_F(BleRoad, ASecondBootloaderAnyTimeInTheSearchStopsIt) {
    // The three times fall early, midway and late in the 60 s search, each after the first
    // bootloader has shown at 2 s.
    for (const auto second_at : {3s, 20s, 55s}) {
        SCOPED_TRACE(second_at.count());
        events.clear();
        // The old adapter still holds the bootloaders of the last pass, so each pass takes a new
        // one, and the central must be pointed at it.
        adapter = std::make_shared<platform::FakeBleAdapter>(*clock);
        central->adapter_list = {adapter};
        no_radio();
        bootloader_after(2s);
        adapter->add_advertising(other_bootloader(), clock->now() + second_at);
        auto r = run({"bluetooth",
                      FileSource{chosen("update.zip", dfu_zip())},
                      InstallMode::Update,
                      false,
                      {},
                      {},
                      {}});
        EXPECT_EQ(r.ok() ? "ok" : r.message(),
                  "2 radios are in Bluetooth update mode (0A:1B:2C:3D:4E:60, 0A:00:00:00:00:01) "
                  "and Vantrel can't tell which one is yours, so it updated none. Restart the "
                  "others so that they leave update mode, then try again.");
        // The road ends in the very step in which the second bootloader shows, without waiting out
        // the minute.
        EXPECT_EQ(clock->now() - started, second_at);
        EXPECT_FALSE(dfu.activated);
        // No connecting line follows, so neither bootloader was touched.
        EXPECT_EQ(lines().back(), kWatching);
    }
}

// The radio was asked to restart, but the only bootloader in range was there before: it is
// another radio's and is left alone, and the sentence says so.
TEST_F(BleRoad, OnlyAnotherRadiosBootloaderInRangeIsSaid) {
    // bootloader_on_request stays false, so the radio takes the request but its own bootloader
    // never shows.
    start();
    adapter->add_advertising(other_bootloader(), clock->now());
    auto r = run({"bluetooth",
                  FileSource{chosen("update.zip", dfu_zip())},
                  InstallMode::Update,
                  false,
                  {},
                  {},
                  {}});
    EXPECT_EQ(r.ok() ? "ok" : r.message(),
              "Your radio didn't show in Bluetooth update mode. The one radio that did "
              "(0A:00:00:00:00:01) was in update mode before yours was asked to restart, so it is "
              "another radio and Vantrel left it alone. Is yours in range? You can also put it in "
              "update mode by hand (double-press reset) and try again.");
    EXPECT_TRUE(asked_to_restart());
}

// Names are matched with their case, so "-OTA.zip" is passed over although it is listed first. Of
// the two that end in "-ota.zip" the earlier one is taken. The image sizes tell them apart: 1100
// bytes in the right package, 1200 in the others.
TEST_F(BleRoad, TheFirstOtaZipOfTheManifestIsTaken) {
    no_radio();
    const Bytes first = dfu_zip(1100), second = dfu_zip(1200);
    serve_release(file_entry("firmware-rak4631-2.7.0-OTA.zip", second) + "," +
                      file_entry("firmware-rak4631-2.7.0-ota.zip", first) + "," +
                      file_entry("other-ota.zip", second),
                  "firmware-rak4631-2.7.0-ota.zip", first);
    bootloader_after(1s);
    auto r =
        run({"bluetooth", ReleaseSource{"2.7.0"}, InstallMode::Update, false, {}, "rak4631", {}});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(dfu.image.size(), 1100u);
    EXPECT_EQ(server.hits("/fw/2.7.0/other-ota.zip"), 0);
}

// Refusals come before the radio is asked to restart, so it still runs its firmware.
TEST_F(BleRoad, RefusalsLeaveTheRadioAlone) {
    // All cases run against the same connected radio, and the checks after the loop cover them
    // together: a restart request, a lost connection or a scan in any one of them would show
    // there.
    start();
    const Bytes zip = dfu_zip();
    struct Case {
        const char* what;
        // A function, because a case may first have to write a file or publish a release in the
        // running fixture.
        std::function<FlashRequest(BleRoad&)> request;
        std::string expected;
        // A full install is refused before any event is sent; the other cases get as far as
        // kPrepare.
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"full",
         [](BleRoad& t) {
             return FlashRequest{"bluetooth",
                                 FileSource{t.chosen("u.zip", dfu_zip())},
                                 InstallMode::Full,
                                 false,
                                 {},
                                 {},
                                 {}};
         },
         "Over Bluetooth, Vantrel can only update (erasing needs USB)",
         {}},
        {"no board",
         [](BleRoad&) {
             return FlashRequest{
                 "bluetooth", ReleaseSource{"2.7.0"}, InstallMode::Update, false, {}, {}, {}};
         },
         "Choose which board this is first",
         {kPrepare}},
        {"no ota zip",
         [](BleRoad& t) {
             const Bytes z = dfu_zip();
             t.serve_release(file_entry("firmware-rak4631-2.7.0-OTA.zip", z),
                             "firmware-rak4631-2.7.0-OTA.zip", z);
             return FlashRequest{
                 "bluetooth", ReleaseSource{"2.7.0"}, InstallMode::Update, false, {}, "rak4631",
                 {}};
         },
         "This release has no Bluetooth update for this board",
         {kPrepare}},
        {"uf2 file",
         [](BleRoad& t) {
             return FlashRequest{
                 "bluetooth",
                 FileSource{t.chosen("firmware.uf2", Bytes{0x55, 0x46, 0x32, 0x0A})},
                 InstallMode::Update,
                 false,
                 {},
                 {},
                 {}};
         },
         "Not a firmware update package (.zip)",
         {kPrepare}},
        {"missing file",
         [](BleRoad& t) {
             return FlashRequest{"bluetooth",
                                 FileSource{(t.temp.path() / "gone.zip").string()},
                                 InstallMode::Update,
                                 false,
                                 {},
                                 {},
                                 {}};
         },
         "Couldn't read gone.zip: there is no such file",
         {kPrepare}},
    };
    for (const auto& c : cases) {
        // Events gather over the whole test, so they are cleared to leave only this case's own for
        // lines().
        events.clear();
        const auto request = c.request(*this);
        auto r = run(request);
        EXPECT_EQ(r.ok() ? "ok" : r.message(), c.expected) << c.what;
        EXPECT_EQ(lines(), c.events) << c.what;
    }
    EXPECT_FALSE(asked_to_restart());
    EXPECT_TRUE(result_of(spawn(radio::current_target(radio))).has_value());
    EXPECT_EQ(adapter->scans_started, 0);
    EXPECT_EQ(server.hits("/fw/2.7.0/firmware-rak4631-2.7.0.mt.json"), 1);  // only "no ota zip"
}

TEST_F(BleRoad, TheTransfersFailureIsTheRoads) {
    no_radio();
    // Replaces one of the simulated bootloader's answers; its last byte, 0x07, is the number that
    // the error repeats.
    dfu.answers[1] = {0x10, 0x01, 0x07};
    bootloader_after(1s);
    auto r = run({"bluetooth",
                  FileSource{chosen("update.zip", dfu_zip())},
                  InstallMode::Update,
                  false,
                  {},
                  {},
                  {}});
    EXPECT_EQ(r.ok() ? "ok" : r.message(), "The bootloader refused (Some(7))");
    // The failure comes before the first "Sending" line, so the road must pass the error on
    // without reporting any progress in sending.
    EXPECT_EQ(lines().back(), "write|The radio is making room for the new firmware|0");
}

TEST_F(BleRoad, NoBootloaderWithinAMinute) {
    no_radio();
    auto r = run({"bluetooth",
                  FileSource{chosen("update.zip", dfu_zip())},
                  InstallMode::Update,
                  false,
                  {},
                  {},
                  {}});
    EXPECT_EQ(r.ok() ? "ok" : r.message(),
              "No radio in Bluetooth update mode found. Is it in its bootloader (double-press "
              "reset), and in range?");
    // The search gives up after exactly its 60 seconds, the same span that a lone bootloader is
    // watched for.
    EXPECT_EQ(clock->now() - started, 60s);
}

}  // namespace
}  // namespace vantrel::firmware
