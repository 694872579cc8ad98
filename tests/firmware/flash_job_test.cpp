// The flash command and job: the one-job guard, the road choice, the settings backup before a USB
// flash, and the final event.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "firmware/flash_job.h"
#include "firmware/flash_rig.h"
#include "firmware/zip_fixture.h"
#include "platform/serial_port.h"
#include "sim/http_sim.h"

namespace vantrel::firmware {
namespace {

using namespace testing;
using discovery::BoardFamily;
using platform::PortError;

constexpr const char* kGone = "That radio is no longer connected. Plug it back in and try again.";

TEST(ChipForPreparation, ArchitectureFirstThenTheDevicesFamily) {
    const auto esp32_serial = serial_device("/dev/ttyUSB0", {}, esp32_guess());
    const auto bare_serial = serial_device("/dev/ttyUSB0");
    const auto drive = uf2_device("/media/RAK");
    struct Case {
        std::optional<std::string> architecture;
        const discovery::DeviceEntry* device;
        BoardFamily want;
    };
    const Case cases[] = {
        {"esp32s3", &bare_serial, BoardFamily::esp32},
        {"nrf52840", &esp32_serial, BoardFamily::nrf52},
        {"rp2040", nullptr, BoardFamily::rp2040},
        {"rp2350", nullptr, BoardFamily::rp2040},
        {"ESP32", &esp32_serial, BoardFamily::unknown},
        {"rp", &esp32_serial, BoardFamily::unknown},
        {std::nullopt, &esp32_serial, BoardFamily::esp32},
        {std::nullopt, &bare_serial, BoardFamily::unknown},
        {std::nullopt, &drive, BoardFamily::nrf52},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chip_for_preparation(c.architecture, c.device), c.want)
            << c.architecture.value_or("none");
}

TEST(FlashDoneMessage, WithAndWithoutTheRadiosVersion) {
    EXPECT_EQ(flash_done_message(FlashOutcome{std::nullopt, "2.7.15", std::nullopt}),
              "Done. The radio is running 2.7.15.");
    EXPECT_EQ(flash_done_message(FlashOutcome{}),
              "Done. The radio is rebooting with the new firmware.");
}

using FlashJob = FlashRig;

// Only the exact texts "wifi" and "bluetooth" choose those roads; every other key is looked up in
// the device list. Neither road backs up settings.
TEST_F(FlashJob, RoadChoiceByTheExactDeviceKey) {
    disco->devices = {serial_device("/dev/ttyUSB0")};
    struct Case {
        std::string key;
        std::string final;
    };
    const Case cases[] = {
        {"WiFi", std::string("error: ") + kGone},
        {"wifi ", std::string("error: ") + kGone},
        // The WiFi and Bluetooth roads are reached: no network radio, no central in this rig.
        {"wifi", "error: Connect to the radio over the network first"},
        {"bluetooth", "error: This computer has no Bluetooth support."},
    };
    for (const auto& c : cases) {
        events.clear();
        auto request = bin_request(c.key);
        request.backup = true;
        auto r = finish(start(flash_start(env, request)));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(steps(), std::vector<std::string>{c.final}) << c.key;
        EXPECT_EQ("error: " + r.message(), c.final);
        EXPECT_TRUE(probes.empty());
    }
}

TEST_F(FlashJob, AnEsp32ImageForAUf2DriveEndsBeforeTheRadioIsTouched) {
    disco->devices = {uf2_device("/media/RAK")};
    auto r = finish(start(flash_start(env, bin_request("uf2:/media/RAK"))));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "That's a UF2 drive, but this firmware is for an ESP32. Pick the radio's USB port "
              "instead.");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(steps().front(), "prepare: Getting firmware ready");
    EXPECT_TRUE(disco->held.empty());
}

// A UF2 file for a UF2 drive of the device list goes through the job to the drive's folder; the
// drive leaves once it holds the whole image, as its bootloader restarts then.
TEST_F(FlashJob, AUf2FileForAUf2DriveIsCopiedToTheDrive) {
    const auto drive_dir = temp.path() / "RAK4631";
    std::filesystem::create_directories(drive_dir);
    std::ofstream(drive_dir / "INFO_UF2.TXT")
        << "UF2 Bootloader 0.6.0\nModel: WisBlock RAK4631\nBoard-ID: nRF52840-WisBlock\n";
    Bytes image(1024, 0);
    for (std::size_t at = 0; at < image.size(); at += 512) {
        vantrel::testing::put32(image, at, 0x0A324655);
        vantrel::testing::put32(image, at + 4, 0x9E5D5157);
        vantrel::testing::put32(image, at + 8, 0x2000);  // the family id is given
        vantrel::testing::put32(image, at + 20, static_cast<std::uint32_t>(at / 512));
        vantrel::testing::put32(image, at + 24, 2);
        vantrel::testing::put32(image, at + 28, 0xADA52840);  // nRF52840
        vantrel::testing::put32(image, at + 508, 0x0AB16F30);
    }
    const auto file = write_file("firmware-rak4631-2.7.15.uf2", image);
    Uf2RoadEnv uf2;
    uf2.drives.list_drives = [drive_dir] {
        std::error_code ec;
        if (std::filesystem::file_size(drive_dir / "firmware-rak4631-2.7.15.uf2", ec) == 1024)
            return std::vector<discovery::Uf2Drive>{};
        return discovery::scan_uf2_drives(
            std::vector<platform::MountedVolume>{{drive_dir.string(), "/dev/sdz1"}});
    };
    env.uf2 = uf2;
    const auto drives = env.uf2->drives.list_drives();
    ASSERT_EQ(drives.size(), 1u);
    disco->devices = {discovery::DeviceEntry{drives[0]}};
    FlashRequest request{drives[0].key,       FileSource{file.string()},
                         InstallMode::Update, false,
                         std::nullopt,        std::nullopt,
                         std::nullopt};

    auto r = finish(start(flash_start(env, request)));
    ASSERT_TRUE(r.ok()) << r.message();
    std::ifstream copied(drive_dir / "firmware-rak4631-2.7.15.uf2", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(copied)), {});
    EXPECT_EQ(written, std::string(image.begin(), image.end()));
    EXPECT_EQ(steps().front(), "prepare: Getting firmware ready");
    EXPECT_EQ(steps().back().substr(0, 6), "done: ");
}

// A release flash checks its version before any address is made from it.
TEST_F(FlashJob, AReleaseFlashWithAVersionThatIsNotOneMakesNoRequest) {
    sim::HttpSim server;
    fw->endpoints = {server.base() + "/api", server.base() + "/fw"};
    disco->devices = {serial_device("/dev/ttyUSB0")};
    for (const std::string& version : std::vector<std::string>{
             "2.7.0 ; rm -rf ~", "2.7.0?x=1#y", std::string(10000, '9'), "2.8.0\u200b"}) {
        SCOPED_TRACE(version.substr(0, 20));
        const FlashRequest request{"serial:test@/dev/ttyUSB0",
                                   ReleaseSource{version},
                                   InstallMode::Update,
                                   false,
                                   std::nullopt,
                                   "rak4631",
                                   std::nullopt};
        auto r = finish(start(flash_start(env, request)));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.message().ends_with("isn't a firmware version (like 2.7.15)")) << r.message();
    }
    EXPECT_EQ(server.total_hits(), 0);
}

// A busy port (the program's own connection still exchanging its configuration) is probed four
// times, 2 s apart; an update then goes on without the backup.
TEST_F(FlashJob, ABusyPortIsProbedFourTimesThenTheUpdateContinues) {
    disco->devices = {serial_device("/dev/ttyUSB0")};
    probe_answer = [](const discovery::ProbeRequest& r) -> discovery::ProbeOutcome {
        EXPECT_TRUE(r.wait_for_config_complete);
        EXPECT_EQ(r.timeout, 25s);
        return PortError{PortError::Kind::Busy, r.port, {}};
    };
    auto request = bin_request("serial:test@/dev/ttyUSB0");
    request.backup = true;
    const auto t0 = clock->now();
    (void)finish(start(flash_start(env, request)));
    ASSERT_EQ(probes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(probes[i].second - t0, i * 2s);
    const auto s = steps();
    const std::vector<std::string> head(s.begin(), s.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "prepare: Getting firmware ready",
                        "prepare: Flashing an app-only image at 0x10000; the OTA loader is left "
                        "as it is.",
                        "backup: Backing up the radio's settings",
                        "backup: Couldn't back up settings (/dev/ttyUSB0 is in use by another "
                        "program). Continuing.",
                    }));
    EXPECT_EQ(s[4], "bootloader: Putting the radio in download mode (automatic reset)");
}

// A full install erases the radio's settings: when their backup fails, nothing is flashed.
TEST_F(FlashJob, AFullInstallWithoutItsBackupFlashesNothing) {
    disco->devices = {serial_device("/dev/ttyUSB0")};
    probe_answer = [](const discovery::ProbeRequest&) -> discovery::ProbeOutcome {
        return radio_picture("2.7.0", false);
    };
    Bytes image(4096, 0x11);
    image[0] = 0xE9;
    auto path = write_file("firmware-test-2.7.15.factory.bin", image);
    FlashRequest request{"serial:test@/dev/ttyUSB0",
                         FileSource{path.string()},
                         InstallMode::Full,
                         true,
                         std::nullopt,
                         std::nullopt,
                         std::nullopt};
    auto r = finish(start(flash_start(env, request)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "Couldn't back up settings (the radio didn't send its full configuration). Nothing "
              "was flashed.");
    EXPECT_EQ(steps().back(), "error: " + r.message());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(disco->held.empty());
}

// The backup through a probe of the port, under a passphrase that no log line carries.
TEST_F(FlashJob, ABackupByProbeIsSavedAndItsPassphraseNeverLogged) {
    disco->devices = {serial_device("/dev/ttyUSB0")};
    probe_answer = [](const discovery::ProbeRequest&) -> discovery::ProbeOutcome {
        return radio_picture("2.7.0");
    };
    auto lines = std::make_shared<AllLines>();
    auto logged = log::set_sink_for_tests(lines, log::parse_filter("trace"));
    auto request = bin_request("serial:test@/dev/ttyUSB0");
    request.backup = true;
    request.backup_passphrase = "correct horse battery";
    (void)finish(start(flash_start(env, request)));
    logged.restore();

    const auto s = steps();
    ASSERT_GE(s.size(), 4u);
    ASSERT_EQ(s[3].rfind("backup: Settings saved to ", 0), 0u) << s[3];
    const std::string path = s[3].substr(std::string("backup: Settings saved to ").size());
    EXPECT_TRUE(path.ends_with(".age")) << path;
    EXPECT_TRUE(std::filesystem::exists(path));
    std::lock_guard lock(lines->mutex);
    EXPECT_FALSE(lines->lines.empty());
    for (const auto& line : lines->lines)
        EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
}

using FlashStart = FlashRig;

// One flash at a time: a second start is refused at once without an event and without touching
// the discovery's pause; once the first has sent its final event, a new one is accepted.
TEST_F(FlashStart, OneFlashAtATime) {
    disco->devices = {serial_device("/dev/ttyUSB0")};
    // One request for both: writing its file again would race the first flash reading it.
    const FlashRequest request = bin_request("serial:test@/dev/ttyUSB0");
    auto first = start(flash_start(env, request));
    ASSERT_FALSE(first.finished());
    EXPECT_TRUE(disco->paused);
    EXPECT_TRUE(flash_running().load());
    // The first goes on until only the clock moves it: its image is ready (in real time, on the
    // blocking pool) and it waits for the radio's download mode. Events it sends later would
    // otherwise be counted as the second start's.
    const auto in_download_mode = [&] {
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e["stage"] == "bootloader"; });
    };
    const auto real_end = std::chrono::steady_clock::now() + 30s;
    while (!in_download_mode() && std::chrono::steady_clock::now() < real_end) {
        io.restart();
        if (io.poll() == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(in_download_mode());
    const auto before = events.size();

    auto second = finish(start(flash_start(env, request)), 0s);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "A flash is already running");
    EXPECT_EQ(events.size(), before);
    EXPECT_TRUE(disco->paused);

    auto ended = finish(first);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.message().rfind("Couldn't get the radio into download mode (", 0), 0u)
        << ended.message();
    std::size_t finals = 0;
    for (const auto& e : events) finals += e["stage"] == "error" || e["stage"] == "done";
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(events.back()["message"], ended.message());
    EXPECT_TRUE(events.back()["percent"].is_null());
    EXPECT_FALSE(disco->paused);
    EXPECT_FALSE(flash_running().load());
    EXPECT_TRUE(disco->held.empty());

    auto third = finish(start(flash_start(env, bin_request("gone"))));
    EXPECT_EQ(third.message(), kGone);
}

}  // namespace
}  // namespace vantrel::firmware
