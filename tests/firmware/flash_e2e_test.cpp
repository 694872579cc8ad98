// flash_start end to end against the simulated ESP32 on a real pty: a release archive's three
// images written into the simulated flash at the line speed switched to, the restart through the
// ROM, and the version of the radio that comes back, probed on the same pty.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "firmware/downloads.h"
#include "firmware/flash_rig.h"
#include "firmware/zip_fixture.h"
#include "platform/flash_port.h"
#include "sim/esp_rom_sim.h"

namespace vantrel::firmware {
namespace {

using namespace testing;

// The same seed gives the same bytes on every platform, because the standard fixes the output of
// mt19937. The first byte is then overwritten with the caller's value, so size must be at least 1.
std::string noise_text(std::size_t size, std::uint32_t seed, std::uint8_t first) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    s[0] = static_cast<char>(first);
    return s;
}

// The partitions lie end to end: app0 runs from 0x10000 to 0x260000, app1 from there to 0x300000,
// and spiffs from there to 0x400000, which is the 4 MiB named in the erase message. The offsets of
// app1 and spiffs are the ones where the test later looks for the loader and the filesystem, so
// change both places together.
constexpr const char* kManifest = R"({"version":"2.7.15","mcu":"esp32","files":[
  {"name":"firmware-tbeam-2.7.15.factory.bin"},{"name":"bleota.bin"},
  {"name":"littlefs-tbeam-2.7.15.bin"},{"name":"firmware-tbeam-2.7.15.bin","part_name":"app0"}],
 "part":[
  {"name":"app0","type":"app","subtype":"ota_0","offset":"0x10000","size":"0x250000"},
  {"name":"app1","type":"app","subtype":"ota_1","offset":"0x260000","size":"0xA0000"},
  {"name":"spiffs","type":"data","subtype":"spiffs","offset":"0x300000","size":"0x100000"}]})";

using FlashOverPty = FlashRig;

TEST_F(FlashOverPty, WritesTheThreeImagesAndReportsTheVersionThatCameBack) {
    sim::EspSimConfig config;
    config.radio.firmware_version = "2.7.15";
    config.initial_fill = 0x00;  // an old firmware, which the erase clears
    // Declared before the pty that is started on it, so it is destroyed after the pty. The flash
    // contents and speeds are read from this object at the end of the test.
    sim::EspRomSim chip(config);
    auto pty = sim::EspSimPty::start(chip);
    ASSERT_TRUE(pty.ok()) << pty.message();
    // This one path ties the pieces together: the adapter entry, the listed device and the
    // request's device key are all built from it.
    const std::string port = (*pty)->port_path();

    // Each image has its own seed and a different size from the others, so an image written at
    // another's offset would not match its digest.
    const std::string factory = noise_text(12000, 1, 0xE9);
    const std::string loader = noise_text(3000, 2, 0xE9);
    const std::string filesystem = noise_text(4096, 3, 0x00);
    // The plain app image is in the archive as well, but a full install writes the factory image,
    // the loader and the filesystem, and those are the three checked below.
    const auto zip = vantrel::testing::make_zip({{"firmware-tbeam-2.7.15.mt.json", kManifest},
                                                 {"firmware-tbeam-2.7.15.factory.bin", factory},
                                                 {"bleota.bin", loader},
                                                 {"littlefs-tbeam-2.7.15.bin", filesystem},
                                                 {"firmware-tbeam-2.7.15.bin", "app"}});
    const auto path = write_file("firmware-tbeam-2.7.15.zip", zip);

    // The machine's own pieces: the blocking pool, the serial ports and the probe, on the
    // manual clock.
    env.run_blocking = [](std::function<void()> fn) {
        return runtime::run_blocking(std::move(fn));
    };
    env.open_port = [](const std::string& name) {
        return platform::open_flash_port(name, 115200, std::chrono::seconds(3));
    };
    env.probe = [this](discovery::ProbeRequest request) -> runtime::Task<discovery::ProbeOutcome> {
        // The port is copied out before the request is moved into the probe; after the move the
        // string could be empty.
        probes.push_back({request.port, clock->now()});
        auto probing = discovery::probe_radio(std::move(request), *clock);
        co_return co_await std::move(probing);
    };
    adapters = {discovery::PortEntry{"k@" + port, port, std::nullopt, std::nullopt}};
    disco->devices = {serial_device(port)};

    // The fields are filled by position: after the mode come the backup flag, the backup
    // passphrase, the board and the architecture. With no backup requested, the passphrase stays
    // empty.
    FlashRequest request{
        "serial:test@" + port, FileSource{path.string()}, InstallMode::Full,   false,
        std::nullopt,          std::string("tbeam"),      std::string("esp32")};
    auto h = start(flash_start(env, request));
    // The clock moves only while nothing else does: the chip and the pool work in real time.
    const auto real_limit = std::chrono::steady_clock::now() + 60s;
    // The loop ends when the job finishes or after 60 seconds of real time, so a stuck job fails
    // the test instead of hanging it.
    for (int quiet = 0; !h.finished() && std::chrono::steady_clock::now() < real_limit;) {
        // An io context that has run out of work counts as stopped, and poll would then return 0
        // without running handlers posted later, such as results from the pool.
        io.restart();
        if (io.poll() > 0) {
            quiet = 0;
            continue;
        }
        std::this_thread::sleep_for(1ms);
        // Five idle polls in a row, each followed by a sleep of at least 1 ms, are taken to mean
        // that only a timer can move the job on. A manual-clock wait of 3 seconds therefore takes
        // 60 steps of 50 ms, or at least 300 ms of real time. Advancing on the first idle poll
        // could expire a timeout while the chip is still answering.
        if (++quiet >= 5 && clock->pending_timers() > 0) {
            clock->advance(50ms);
            quiet = 0;
        }
    }
    // Tells the real-time limit apart from a finished job before the result is taken.
    ASSERT_TRUE(h.finished());
    auto joined = runtime::testing::finish(io, h);
    ASSERT_TRUE(joined.ok()) << joined.message();
    auto r = std::move(*joined);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->verified_version, "2.7.15");

    // Where each image must start in flash: the factory image at the very beginning, the loader at
    // app1 and the filesystem at spiffs.
    const std::vector<std::pair<std::size_t, const std::string*>> written = {
        {0x0, &factory}, {0x260000, &loader}, {0x300000, &filesystem}};
    for (const auto& [offset, data] : written) {
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
        // Comparing digests keeps a failure readable, where comparing the images would print
        // thousands of raw bytes. The offset printed with it tells which image differs.
        EXPECT_EQ(firmware_md5_hex(chip.flash(offset, data->size())), firmware_md5_hex(bytes))
            << offset;
    }
    EXPECT_TRUE(chip.erased());
    // The first speed is the one the port was opened with, and the last shows that the switch to
    // the faster one took place and was still in force at the end.
    const auto speeds = chip.speeds_seen();
    EXPECT_EQ(speeds.front(), 115200u);
    EXPECT_EQ(speeds.back(), 460800u);

    // The steps, each repeated one only once.
    auto s = steps();
    // Progress repeats a step's message many times. unique drops only neighbouring repeats, so
    // "Checking what was written" still appears three times below, once after each image.
    s.erase(std::unique(s.begin(), s.end()), s.end());
    EXPECT_EQ(s, (std::vector<std::string>{
                     "prepare: Getting firmware ready",
                     "prepare: Downloading firmware (1/3)",
                     "prepare: Downloading update loader (2/3)",
                     "prepare: Downloading filesystem (3/3)",
                     "bootloader: Putting the radio in download mode (automatic reset)",
                     "write: Connected to esp32",
                     "write: Erasing the radio's flash (4 MiB; this can take up to a minute)",
                     "write: Writing firmware",
                     "write: Checking what was written",
                     "write: Writing update loader",
                     "write: Checking what was written",
                     "write: Writing filesystem",
                     "write: Checking what was written",
                     "write: Checking every image again",
                     "reboot: Written and checked. Restarting the radio.",
                     "verify: Waiting for the radio to start up",
                     "done: Done. The radio is running 2.7.15.",
                 }));
    // Compared as parsed JSON, so the order of members does not matter here. The check on the raw
    // text that follows does pin the order, with stage first and message second.
    EXPECT_EQ(events.back(), nlohmann::json::parse(R"({"stage":"done","message":"Done. The radio )"
                                                   R"(is running 2.7.15.","percent":100,)"
                                                   R"("instructions":null})"));
    EXPECT_EQ(raw.back().find(R"({"stage":"done","message":"Done. The radio is running 2.7.15.")"),
              0u);
    // The running flag is shared beyond this job, so it has to be down again once the job has
    // ended.
    EXPECT_FALSE(flash_running().load());
}

}  // namespace
}  // namespace vantrel::firmware
