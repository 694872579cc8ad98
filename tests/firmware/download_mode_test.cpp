// ESP32 download mode: the attempts, the port found again under another name, the manual stage
// and its two minutes, and a connection task that fails outright; then the flash job's ESP32
// road end to end on the in-process port.
#include <gtest/gtest.h>

#include "firmware/esp32_road.h"
#include "firmware/flash_rig.h"
#include "sim/esp_rom_sim.h"

namespace vantrel::firmware {
namespace {

using namespace testing;
using platform::PortError;

platform::UsbDetails usb_ids(std::uint16_t vid, std::uint16_t pid, std::string serial = "A1") {
    platform::UsbDetails u;
    u.vid = vid;
    u.pid = pid;
    u.serial = std::move(serial);
    return u;
}

discovery::PortEntry port_adapter(std::string port, std::optional<platform::UsbDetails> u = {},
                                  std::optional<discovery::BoardGuess> guess = {}) {
    return discovery::PortEntry{"k@" + port, std::move(port), std::move(u), std::move(guess)};
}

Esp32Images one_image() {
    Esp32Images images;
    Bytes bytes(4000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
    images.parts.push_back(
        Esp32Part{PlannedImage{ManifestFile{"firmware.bin", {}, {}, {}}, "firmware", 0x10000},
                  std::move(bytes)});
    return images;
}

TEST(DownloadModeAttempts, OneForAnEsp32InDownloadModeElseThree) {
    const auto single = download_mode_attempts(usb_ids(0x303A, 0x0002));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], (DownloadModeAttempt{std::nullopt, true, "already in download mode"}));
    for (const auto& u :
         {std::optional<platform::UsbDetails>(), std::optional(usb_ids(0x303A, 0x1001)),
          std::optional(usb_ids(0x10C4, 0xEA60))}) {
        const auto three = download_mode_attempts(u);
        ASSERT_EQ(three.size(), 3u);
        EXPECT_EQ(three[0], (DownloadModeAttempt{460800, false, "automatic reset"}));
        EXPECT_EQ(three[1], (DownloadModeAttempt{460800, true, "radio already in download mode"}));
        EXPECT_EQ(three[2],
                  (DownloadModeAttempt{std::nullopt, false, "automatic reset, slow and steady"}));
    }
}

struct DownloadMode : FlashRig {
    sim::EspSimConfig config() {
        sim::EspSimConfig c;
        c.starts_in_download_mode = false;
        return c;
    }
    std::unique_ptr<sim::EspRomSim> chip = std::make_unique<sim::EspRomSim>(config());
    // Opens the simulated chip under `port`, every other name is gone.
    void chip_on(std::string port) {
        open_answer = [this, port](const std::string& name) -> platform::OpenedFlashPort {
            if (name != port) return PortError{PortError::Kind::Gone, name, {}};
            return std::unique_ptr<platform::FlashPort>(new sim::EspSimPort(*chip, 200ms, clock));
        };
    }
};

TEST_F(DownloadMode, TheFirstAttemptConnectsWithTwoEventsBeforeTheWrite) {
    chip_on("/dev/ttyUSB0");
    auto r = finish(start(
        esp32_download_mode(env, one_image(), std::nullopt, "/dev/ttyUSB0", InstallMode::Update)));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->port, "/dev/ttyUSB0");
    EXPECT_FALSE(r->note);
    const auto s = steps();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], "bootloader: Putting the radio in download mode (automatic reset)");
    EXPECT_EQ(s[1], "write: Connected to esp32");
    EXPECT_EQ(s[2], "write: Writing firmware");
    EXPECT_EQ(s.back(), "reboot: Written and checked. Restarting the radio.");
    EXPECT_EQ(listings, 0u);
    EXPECT_EQ(chip->flash(0x10000, 4000), one_image().parts[0].bytes);
}

constexpr const char* kBusyWait =
    "bootloader: /dev/ttyUSB0 is in use by another program. Vantrel waits up to 8 seconds for it "
    "to let go.";

// A port in use when the flash begins, by a discovery probe still running (a radio in download
// mode never answers one) or by another opener for a moment, is waited for: the first attempt
// connects at the fast speed once the port is free.
TEST_F(DownloadMode, APortInUseIsWaitedForNotCountedAsAFailedAttempt) {
    const std::string port = "/dev/ttyUSB0";
    for (const bool by_probe : {true, false}) {
        SCOPED_TRACE(by_probe ? "a probe in flight" : "another opener");
        chip = std::make_unique<sim::EspRomSim>(config());
        events.clear();
        opened.clear();
        const auto free_at = clock->now() + 3s;
        if (by_probe) {
            std::lock_guard lock(disco->mutex);
            disco->probing_ports.insert(port);
        }
        // The probe's own end, on the clock.
        auto probe_ends = [](std::shared_ptr<runtime::ManualClock> clock,
                             std::shared_ptr<discovery::Discovery> disco,
                             std::string port) -> runtime::Task<void> {
            co_await runtime::sleep_for(*clock, 3s);
            std::lock_guard lock(disco->mutex);
            disco->probing_ports.erase(port);
        };
        if (by_probe) runtime::spawn(io.get_executor(), probe_ends(clock, disco, port), "probe");
        open_answer = [&, by_probe](const std::string& name) -> platform::OpenedFlashPort {
            const bool busy =
                by_probe ? discovery::discovery_probing(*disco, name) : clock->now() < free_at;
            if (busy) return PortError{PortError::Kind::Busy, name, {}};
            return std::unique_ptr<platform::FlashPort>(new sim::EspSimPort(*chip, 200ms, clock));
        };
        auto r = finish(
            start(esp32_download_mode(env, one_image(), std::nullopt, port, InstallMode::Update)));
        ASSERT_TRUE(r.ok()) << r.message();
        auto s = steps();
        // The wait for the probe says what it waits for.
        if (by_probe) {
            ASSERT_FALSE(s.empty());
            EXPECT_EQ(s[0],
                      "prepare: Waiting for Vantrel's check of /dev/ttyUSB0 to finish (a few "
                      "seconds)");
            s.erase(s.begin());
        }
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[0], "bootloader: Putting the radio in download mode (automatic reset)");
        // So does the wait for another opener.
        if (!by_probe) {
            EXPECT_EQ(s[1], std::string(kBusyWait));
            s.erase(s.begin() + 1);
        }
        EXPECT_EQ(s[1], "write: Connected to esp32");
        EXPECT_EQ(chip->speeds_seen().back(), 460800u);
        if (by_probe) {
            EXPECT_EQ(opened.size(), 1u);  // not before the probe let go
        }
    }
}

// After a failed attempt the radio shows up under another name with the same serial number: the
// next attempts use that name (the running radio needs the reset of the third), which is
// returned.
TEST_F(DownloadMode, TheNextAttemptUsesThePortFoundAgain) {
    chip_on("/dev/ttyUSB1");
    adapters = {port_adapter("/dev/ttyUSB1", usb_ids(0x10C4, 0xEA60, "A1"))};
    auto r = finish(start(esp32_download_mode(env, one_image(), usb_ids(0x10C4, 0xEA60, "A1"),
                                              "/dev/ttyUSB0", InstallMode::Update)));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->port, "/dev/ttyUSB1");
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB1"}));
    EXPECT_EQ(steps()[2],
              "bootloader: Putting the radio in download mode (automatic reset, slow and steady)");
    EXPECT_EQ(steps()[3], "write: Connected to esp32");
}

// The single attempt of a native-USB ESP32 fails; the manual stage tries only ESP32 adapters,
// keeps the automatic attempt's error and gives up after two minutes.
TEST_F(DownloadMode, TheManualStageTriesOnlyEsp32AdaptersForTwoMinutes) {
    adapters = {
        port_adapter("/dev/ttyACM0"),
        port_adapter("/dev/ttyACM0", std::nullopt,
                     discovery::BoardGuess{discovery::BoardFamily::nrf52, false, false, ""})};
    const auto t0 = clock->now();
    auto r = finish(start(esp32_download_mode(env, one_image(), usb_ids(0x303A, 0x0002),
                                              "/dev/ttyACM0", InstallMode::Update)));
    const auto took = clock->now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "Couldn't get the radio into download mode (/dev/ttyACM0 is no longer connected). "
              "Check the USB cable carries data (many charge-only cables don't), then see "
              "Diagnostics.");
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_GE(took, 120s);
    EXPECT_LE(took, 130s);
    std::size_t manual = 0;
    for (const auto& e : events)
        if (e["stage"] == "manual") {
            ++manual;
            EXPECT_EQ(e["message"],
                      "The radio didn't enter download mode by itself. Let's do it by hand:");
            EXPECT_EQ(e["instructions"].size(), 4u);
            EXPECT_TRUE(e["percent"].is_null());
        }
    EXPECT_EQ(manual, 1u);
}

TEST_F(DownloadMode, TheManualStageConnectsWithoutAResetWhenTheUserHoldsBoot) {
    sim::EspSimConfig c;  // in download mode by the user's hand
    chip = std::make_unique<sim::EspRomSim>(c);
    open_answer = [this](const std::string& name) -> platform::OpenedFlashPort {
        // The automatic attempts find nothing; then the board shows up as an ESP32.
        if (adapters.empty()) return PortError{PortError::Kind::Gone, name, {}};
        return std::unique_ptr<platform::FlashPort>(new sim::EspSimPort(*chip, 200ms, clock));
    };
    auto h = start(
        esp32_download_mode(env, one_image(), std::nullopt, "/dev/ttyUSB0", InstallMode::Update));
    for (int i = 0; i < 200 && steps().back().rfind("manual", 0) != 0; ++i) {
        clock->advance(100ms);
        runtime::testing::poll(io);
    }
    adapters = {port_adapter("/dev/ttyUSB0", std::nullopt, esp32_guess())};
    auto r = finish(h);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->port, "/dev/ttyUSB0");
    EXPECT_EQ(chip->resets(), 2u);  // only the two restarts after the write, none before it
    EXPECT_EQ(chip->speeds_seen().back(), 460800u);  // the fast speed, as the automatic stage
}

// Another program keeps the port past the wait: the radio is fine and no button would help, so
// the flash stops with a sentence naming the port, without further attempts or the manual
// stage.
TEST_F(DownloadMode, APortStillHeldByAnotherProgramStopsTheFlash) {
    chip_on("/dev/ttyUSB0");
    held_elsewhere.insert("/dev/ttyUSB0");
    adapters = {port_adapter("/dev/ttyUSB0", std::nullopt, esp32_guess())};
    const auto t0 = clock->now();
    auto r = finish(start(
        esp32_download_mode(env, one_image(), std::nullopt, "/dev/ttyUSB0", InstallMode::Update)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "/dev/ttyUSB0 is in use by another program. Close the other program, then start "
              "the flash again.");
    EXPECT_EQ(steps(),
              (std::vector<std::string>{
                  "bootloader: Putting the radio in download mode (automatic reset)", kBusyWait}));
    EXPECT_GE(clock->now() - t0, 8s);
    EXPECT_LE(clock->now() - t0, 9s);
    EXPECT_EQ(chip->resets(), 0u);
}

TEST_F(DownloadMode, AConnectionTaskThatFailsEndsEverythingAtOnce) {
    open_answer = [](const std::string&) -> platform::OpenedFlashPort {
        throw std::runtime_error("boom");
    };
    auto r = finish(start(
        esp32_download_mode(env, one_image(), std::nullopt, "/dev/ttyUSB0", InstallMode::Update)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "The connection to the radio's bootloader stopped (boom).");
    EXPECT_EQ(steps(), (std::vector<std::string>{
                           "bootloader: Putting the radio in download mode (automatic reset)"}));
}

// The job's ESP32 road on the in-process port: what the chip refuses ends the job with its text,
// the held port is given back and the next flash is accepted.
TEST_F(DownloadMode, TheJobEndsWithTheChipsRefusalAndFreesEverything) {
    struct Case {
        std::function<void(sim::EspSimConfig&)> fault;
        std::string error;
    };
    // The flash was changed part way: the owner hears how to get a working radio back.
    const std::string cut =
        " The radio now holds no working firmware, but its ROM bootloader is intact: reconnect "
        "it and flash again (if it isn't found, hold BOOT while plugging it in).";
    const std::vector<Case> cases = {
        {[](auto& c) { c.corrupt_block = 0; },
         "The radio's bootloader refused FLASH_DEFL_DATA: the data's checksum was wrong." + cut},
        {[](auto& c) { c.stale_sequence_at = 1; },
         "The radio's bootloader refused FLASH_DEFL_DATA: the message was invalid." + cut},
        {[](auto& c) { c.hang_up_after_blocks = 1; },
         "The connection to the radio was lost (the device was disconnected)." + cut},
    };
    disco->devices = {serial_device("/dev/ttyUSB0")};
    for (const auto& c : cases) {
        auto cfg = config();
        c.fault(cfg);
        chip = std::make_unique<sim::EspRomSim>(cfg);
        chip_on("/dev/ttyUSB0");
        events.clear();
        auto r = finish(start(flash_start(env, bin_request("serial:test@/dev/ttyUSB0", 9000))));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), c.error);
        EXPECT_EQ(steps().back(), "error: " + c.error);
        EXPECT_TRUE(disco->held.empty());
        EXPECT_FALSE(flash_running().load());
        EXPECT_FALSE(disco->paused);
    }
}

// A whole flash on the in-process port: reset into download mode, write, restart, and the
// version of the radio that comes back.
TEST_F(DownloadMode, TheJobFlashesAndReportsTheReturnedVersion) {
    chip_on("/dev/ttyUSB0");
    disco->devices = {serial_device("/dev/ttyUSB0")};
    adapters = {port_adapter("/dev/ttyUSB0")};
    probe_answer = [this](const discovery::ProbeRequest&) -> discovery::ProbeOutcome {
        if (chip->mode() != sim::EspRomSim::Mode::app)
            return PortError{PortError::Kind::Busy, "/dev/ttyUSB0", {}};
        return radio_picture(chip->radio().config().firmware_version);
    };
    auto r = finish(start(flash_start(env, bin_request("serial:test@/dev/ttyUSB0"))));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->verified_version, "2.8.0.sim");
    EXPECT_FALSE(r->backup_path);
    EXPECT_EQ(steps().back(), "done: Done. The radio is running 2.8.0.sim.");
    EXPECT_EQ(events.back()["percent"], 100);
    EXPECT_TRUE(disco->held.empty());
}

}  // namespace
}  // namespace vantrel::firmware
