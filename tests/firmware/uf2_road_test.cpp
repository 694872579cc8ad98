/*
 * Runs the UF2 flash road, from a radio's serial port or from a listed drive, and checks its
 * events, its timing on the manual clock, the file it leaves and its outcome. A pty plays the
 * radio's port and a folder plays its drive. The fixture's fields feed the callbacks that env()
 * hands to the road; these look at the pty's speed, the clock and the copied file when called, so
 * what the road does changes what it sees next. A test sets the fields, runs the road with
 * drive(), then reads the records the callbacks left.
 */
#include "firmware/uf2_road.h"

#include <gtest/gtest.h>

#include <termios.h>

#include <future>

#include "firmware/road_rig.h"
#include "runtime/runtime.h"
#include "sim/pty.h"
#include "vault/temp_folder.h"

namespace vantrel::firmware {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::RoadRig;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::uint32_t kNrf52Family = 0xADA52840;
constexpr std::uint32_t kRp2040Family = 0xE48BFF59;

// Lowest byte first, as UF2 headers are stored: 2 becomes 02 00 00 00. Nothing checks the range,
// so `at + 3` must lie inside `b`.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Two 512-byte UF2 blocks, numbered 0 and 1 of 2; the family id flag and id when given.
Bytes uf2_image(std::optional<std::uint32_t> family) {
    Bytes b(1024, 0);
    for (std::size_t block = 0; block < 2; ++block) {
        put32(b, block * 512, 0x0A324655);
        put32(b, block * 512 + 4, 0x9E5D5157);
        // The flag tells a reader whether the field at offset 28 holds a family id; without it
        // that field stays 0.
        put32(b, block * 512 + 8, family ? 0x2000 : 0);
        put32(b, block * 512 + 20, static_cast<std::uint32_t>(block));
        put32(b, block * 512 + 24, 2);
        put32(b, block * 512 + 28, family.value_or(0));
        // The closing magic number fills the last four bytes of the block, 508 to 511.
        put32(b, block * 512 + 508, 0x0AB16F30);
    }
    return b;
}

TEST(Uf2ImageFamily, ReadsTheFamilyIdOfTheFirstBlock) {
    struct Case {
        std::optional<std::uint32_t> id;
        ChipFamily family;
    };
    // Ids ending in 56, 59 and 5B are rp2040 while 58, between them, is unknown: ids are matched
    // one by one, not as a range.
    for (const auto& c : std::vector<Case>{{kNrf52Family, ChipFamily::nrf52},
                                           {0xE48BFF56, ChipFamily::rp2040},
                                           {kRp2040Family, ChipFamily::rp2040},
                                           {0xE48BFF5B, ChipFamily::rp2040},
                                           {0xE48BFF58, ChipFamily::unknown},
                                           {0x12345678, ChipFamily::unknown},
                                           {std::nullopt, ChipFamily::unknown}}) {
        SCOPED_TRACE(c.id.value_or(0));
        EXPECT_EQ(uf2_image_family(uf2_image(c.id)), c.family);
    }
    Bytes short_image = uf2_image(kNrf52Family);
    // One byte short of a block. The header with its family id is still complete, but a partial
    // block isn't read.
    short_image.resize(511);
    EXPECT_EQ(uf2_image_family(short_image), ChipFamily::unknown);
}

// The speed now set on the pty, read through the master side, so it can still be seen after the
// road has closed its own end. A failed read gives 0, which doesn't count as 1200 baud.
speed_t speed_of(const sim::PtyPair& pty) {
    termios t{};
    if (::tcgetattr(pty.master_fd(), &t) != 0) return 0;
    return ::cfgetospeed(&t);
}

// The road against a radio on a real pty: its drive is a folder that the listing shows once the
// bootloader has opened it, here when the radio was asked (`opens_on_request`), when the port
// was touched at 1200 baud, or when the test says so; it leaves the listing once the file on it
// holds the whole image, as a bootloader restarts then (unless it `keeps_drive`).
struct Uf2RoadTest : RoadRig {
    vault::testing::TempFolder folder;
    sim::PtyPair pty = std::move(sim::PtyPair::open().value());
    // Built from `folder`, which must stay declared above it, since members are initialised in the
    // order of their declaration.
    fs::path drive_dir = folder.path() / "RAK4631";
    bool drive_shown = false;
    bool drive_gone = false;   // the drive left the listing
    bool keeps_drive = false;  // the bootloader doesn't restart on a whole image
    bool opens_on_request = false;
    std::optional<runtime::Duration> shown_by_hand_at;
    std::vector<discovery::PortEntry> adapters_before;  // listed until the copy
    std::vector<discovery::PortEntry> adapters_after;   // listed after it
    // Set at the first adapter listing that finds the copied file and never cleared, so
    // `adapters_after` stays in force even if the file is removed.
    bool copied = false;
    std::vector<discovery::ProbeRequest> probes;
    // For each entry of `probes`, whether discovery had the port marked as held at that moment.
    std::vector<bool> held_at_probe;
    // A busy port by default: the request doesn't get through, and the road goes on to the 1200
    // baud touch without first waiting for a drive.
    discovery::ProbeOutcome probe_answer =
        platform::PortError{platform::PortError::Kind::Busy, "", ""};
    std::vector<std::string> returns;  // "{ms} {port}"
    // What the wait for the radio's return gives back; empty plays a radio that didn't tell its
    // version in time.
    std::optional<std::string> version = "2.7.15";
    std::shared_ptr<discovery::Discovery> disc = std::make_shared<discovery::Discovery>();

    void SetUp() override { fs::create_directory(drive_dir); }
    static constexpr const char* kWatch =
        "verify: Waiting for the radio to close its drive and restart (a few seconds)";

    void show_drive() {
        // The listing calls this again and again once its condition holds, so the file is written
        // the first time only.
        if (drive_shown) return;
        drive_shown = true;
        write_text(drive_dir / "INFO_UF2.TXT",
                   "UF2 Bootloader 0.6.0\nModel: WisBlock RAK4631\nBoard-ID: nRF52840-WisBlock\n");
    }

    // The callbacks hold `this` and read the fields when they run, so a field changed after this
    // call still takes effect. Each call gives a new environment over the same shared state.
    Uf2RoadEnv env() {
        Uf2RoadEnv e;
        e.sink = sink();
        e.drives.clock = clock;
        e.drives.run_blocking = inline_runner();
        e.drives.device_present = [](const std::string&) { return true; };
        e.drives.list_drives = [this] {
            // The touch leaves the pty at 1200 baud after the port is closed, so the first listing
            // after it already shows the drive.
            if (speed_of(pty) == B1200) show_drive();
            if (shown_by_hand_at && clock->now() - t0 >= *shown_by_hand_at) show_drive();
            std::error_code ec;
            // Whole means 1024 bytes, the size of each image made here. A copy that stopped after
            // its first piece leaves 512 and the drive stays listed; a missing file sets `ec` and
            // doesn't count as whole.
            const bool whole =
                fs::file_size(drive_dir / "firmware.uf2", ec) == uf2_image(kNrf52Family).size();
            if (drive_gone || (whole && !ec && !keeps_drive))
                return std::vector<discovery::Uf2Drive>{};
            return discovery::scan_uf2_drives(
                std::vector<platform::MountedVolume>{{drive_dir.string(), "/dev/sdz1"}});
        };
        e.adapters.clock = clock;
        e.adapters.run_blocking = inline_runner();
        e.adapters.list_adapters = [this] {
            copied = copied || fs::exists(drive_dir / "firmware.uf2");
            return copied ? adapters_after : adapters_before;
        };
        e.discovery = disc;
        // A coroutine lambda reaches `this` through the lambda object, not through its own frame,
        // so the function object stored here has to live until the task ends. The tests keep the
        // environment in a local that outlasts drive().
        e.probe = [this](discovery::ProbeRequest r) -> runtime::Task<discovery::ProbeOutcome> {
            {
                std::lock_guard lock(disc->mutex);
                // Taken during the probe because the road releases the port at its end, when it
                // would be too late to see the hold.
                held_at_probe.push_back(disc->held.contains(r.port));
            }
            probes.push_back(r);
            // Any probe opens the drive here, whatever it asks; a later one, such as the factory
            // reset, changes nothing more.
            if (opens_on_request) show_drive();
            co_return probe_answer;
        };
        // Answers at once and takes no time on the clock, so the time in `returns` is the moment
        // the road began this wait. The limit and the USB details it was given are not recorded.
        e.wait_for_radio_return =
            [this](
                runtime::Duration, std::string port,
                std::optional<platform::UsbDetails>) -> runtime::Task<std::optional<std::string>> {
            returns.push_back(std::to_string(elapsed_ms()) + " " + port);
            co_return version;
        };
        return e;
    }

    static discovery::PortEntry adapter(std::string port, std::optional<std::string> serial,
                                        bool running_radio) {
        discovery::PortEntry a;
        // The key needs `port`, so it is built before the move below empties it.
        a.key = "serial:" + port;
        a.port = std::move(port);
        a.usb.emplace();
        a.usb->vid = 0x239A;
        // The product id changes with the bootloader flag, as when a board restarts into another
        // USB identity; the serial number is the caller's and may stay the same.
        a.usb->pid = running_radio ? 0x8029 : 0x0029;
        a.usb->serial = std::move(serial);
        a.guess.emplace();
        a.guess->family = ChipFamily::nrf52;
        a.guess->likelyRadio = true;
        a.guess->bootloader = !running_radio;
        return a;
    }
    // Without a serial number the device gets no USB details at all, so the port name is the one
    // thing left to find the radio by.
    discovery::DeviceEntry::Serial device(std::string port, std::optional<std::string> serial) {
        discovery::DeviceEntry::Serial d;
        // Built first, as both `port` and `serial` are moved from further down.
        d.key = "serial:239a:8029:" + serial.value_or("") + "@" + port;
        d.port = std::move(port);
        if (serial) {
            d.usb.emplace();
            d.usb->vid = 0x239A;
            d.usb->pid = 0x8029;
            d.usb->serial = std::move(serial);
        }
        return d;
    }
    // `erase` picks a full install, after which the road may reset the settings; otherwise it is
    // an update.
    Uf2Flash flash(std::uint32_t family, bool erase = false) {
        return Uf2Flash{Uf2Image{"firmware.uf2", uf2_image(family)},
                        erase ? InstallMode::Full : InstallMode::Update, std::nullopt};
    }
    // `e` is a local here so that the callbacks outlive the road. The outcome is wrapped three
    // times: the optional is empty when the road is still running after 600 s on the clock, the
    // outer Result is the task's, and the inner one is the road's own. The first two become "the
    // road did not end", so a test sees just the last.
    Result<FlashOutcome> run_from_port(discovery::DeviceEntry::Serial d, Uf2Flash f) {
        const Uf2RoadEnv e = env();
        auto out = drive(uf2_road_from_port(e, std::move(d), std::move(f)));
        if (!out || !out->ok()) return fail("the road did not end");
        return std::move(**out);
    }
    // Stage, message and time of each event, without the copy's own progress.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& e : taken()) {
            // The time ends at the first space; the JSON after it has spaces of its own, so a
            // later one would cut it apart.
            const auto space = e.find(' ');
            const Json j = Json::parse(e.substr(space + 1));
            // The whole message is compared, so the copy's percent events are dropped while
            // "Copying firmware.uf2 to the radio" stays.
            if (j["message"] == "Copying firmware") continue;
            out.push_back(e.substr(0, space) + " " + j["stage"].get<std::string>() + ": " +
                          j["message"].get<std::string>());
        }
        return out;
    }
    bool held(const std::string& port) {
        std::lock_guard lock(disc->mutex);
        return disc->held.contains(port);
    }
};

TEST_F(Uf2RoadTest, TheResetTouchSetsThePortTo1200BaudForHalfASecond) {
    // If the pty began at 1200 baud, the check after the touch would prove nothing.
    ASSERT_NE(speed_of(pty), B1200);
    const Uf2RoadEnv e = env();
    auto touched = drive(usb_reset_touch(e, pty.slave_path()));
    ASSERT_TRUE(touched && touched->ok());
    EXPECT_TRUE((*touched)->ok()) << (*touched)->message();
    // Checked before the port is opened again below, since that asks for 115200 baud.
    EXPECT_EQ(speed_of(pty), B1200);
    EXPECT_EQ(elapsed_ms(), 500);
    // Closed again: the port opens for someone else.
    auto reopened = platform::open_serial_port(pty.slave_path(), 115200);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::SerialPort>>(reopened));

    auto missing = drive(usb_reset_touch(e, "/dev/ttyACM-gone"));
    ASSERT_TRUE(missing && missing->ok());
    EXPECT_EQ((*missing)->message(), "/dev/ttyACM-gone is no longer connected");
}

TEST_F(Uf2RoadTest, ARadioThatDoesNotAnswerIsTouchedAt1200BaudAndItsDriveWritten) {
    // The radio is listed under the same name before and after the copy, so neither search for it
    // takes any time.
    adapters_before = {adapter(pty.slave_path(), "E2E1", true)};
    adapters_after = adapters_before;
    auto outcome = run_from_port(device(pty.slave_path(), "E2E1"), flash(kNrf52Family));
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(speed_of(pty), B1200);
    // The busy probe costs no time, the touch holds the port for 500 ms, and the next listing
    // shows the drive. The copy runs inline and the whole file takes the drive off the listing at
    // once, so the remaining steps also fall at 500.
    EXPECT_EQ(steps(),
              (std::vector<std::string>{
                  "0 bootloader: Asking the radio to open its update drive",
                  "0 bootloader: Trying the USB reset trick (1200 baud)",
                  "500 bootloader: Waiting up to 15 seconds for its update drive to appear",
                  "500 write: Copying firmware.uf2 to the radio",
                  "500 " + std::string(kWatch),
                  "500 reboot: Firmware copied. The radio is restarting.",
                  "500 verify: Waiting up to 45 seconds for the radio to come back as a "
                  "USB serial port",
              }));
    const Bytes image = uf2_image(kNrf52Family);
    EXPECT_EQ(read_all(drive_dir / "firmware.uf2"), std::string(image.begin(), image.end()));
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].timeout, 8s);
    ASSERT_TRUE(probes[0].admin);
    // std::get throws if the request holds another kind of message, which fails the test as well.
    EXPECT_TRUE(
        std::get<proto::AdminMessage::enter_dfu_mode_request>(probes[0].admin->payload_variant));
    // The port is held while the road talks to the radio and free again once it has ended.
    EXPECT_EQ(held_at_probe, std::vector<bool>{true});
    EXPECT_FALSE(held(pty.slave_path()));
    EXPECT_EQ(returns, std::vector<std::string>{"500 " + pty.slave_path()});
    EXPECT_EQ(outcome->verified_version, "2.7.15");
    EXPECT_FALSE(outcome->note);
}

TEST_F(Uf2RoadTest, TheTouchGoesToThePortTheRadioMovedTo) {
    // The old name is gone; a stranger sits on a name of its own and the radio, by its serial
    // number, on the pty.
    sim::PtyPair stranger = std::move(sim::PtyPair::open().value());
    // The stranger is listed first, so a road that took the first adapter would touch the wrong
    // port.
    adapters_before = {adapter(stranger.slave_path(), "OTHER", true),
                       adapter(pty.slave_path(), "E2E1", true)};
    adapters_after = {adapter(pty.slave_path(), "E2E1", true)};
    auto outcome = run_from_port(device("/dev/ttyACM-gone", "E2E1"), flash(kNrf52Family));
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(speed_of(pty), B1200);
    EXPECT_NE(speed_of(stranger), B1200);
    EXPECT_EQ(returns, std::vector<std::string>{"500 " + pty.slave_path()});
    // The hold was on the name the road started with, so that is the name that must be released.
    EXPECT_FALSE(held("/dev/ttyACM-gone"));
}

TEST_F(Uf2RoadTest, ARadioThatOpensItsDriveWhenAskedIsNotTouched) {
    opens_on_request = true;
    // An answer with a node number stands for a radio that took the request, so the road waits for
    // the drive instead of touching the port.
    discovery::RadioInfo info;
    info.my_info.emplace().my_node_num = 0x1234;
    probe_answer = info;
    adapters_after = {adapter(pty.slave_path(), "E2E1", true)};
    auto outcome = run_from_port(device(pty.slave_path(), "E2E1"), flash(kNrf52Family));
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    // The drive was there at the first listing, so the port's speed was never changed.
    EXPECT_NE(speed_of(pty), B1200);
    EXPECT_EQ(steps(), (std::vector<std::string>{
                           "0 bootloader: Asking the radio to open its update drive",
                           "0 bootloader: Waiting up to 15 seconds for its update drive to appear",
                           "0 write: Copying firmware.uf2 to the radio",
                           "0 " + std::string(kWatch),
                           "0 reboot: Firmware copied. The radio is restarting.",
                           "0 verify: Waiting up to 45 seconds for the radio to come back as a USB "
                           "serial port",
                       }));
}

TEST_F(Uf2RoadTest, TheConnectedRadioIsAskedThroughItsConnectionWhichThenEnds) {
    // Connected over the pty's port; the radio takes the request but shows no drive.
    sim_target = {{"kind", "serial"}, {"port", pty.slave_path()}};
    start();
    // start() may move the clock while it connects, so the times are counted from here.
    t0 = clock->now();
    Uf2RoadEnv e = env();
    // With a connected radio on the same port the road sends its request over that connection,
    // which is why no probe is recorded below.
    e.radio = radio;
    adapters_before = {adapter(pty.slave_path(), "E2E1", true)};
    auto out = drive(uf2_road_from_port(e, device(pty.slave_path(), "E2E1"), flash(kNrf52Family)));
    ASSERT_TRUE(out && out->ok() && (*out)->ok()) << (out && out->ok() ? (*out)->message() : "");
    EXPECT_TRUE(probes.empty());
    // Other packets go out on the connection too, so the sent ones are decoded and those asking
    // for the update drive are counted; there must be exactly one.
    std::size_t asked = 0;
    for (const auto& p : sent_packets()) {
        const auto& d = std::get<proto::ZoziPacket::decoded>(p.payload_variant);
        auto m = proto::decode_admin_message(d.payload);
        asked +=
            m.ok() && m->payload_variant.index() == proto::AdminMessage::enter_dfu_mode_request;
    }
    EXPECT_EQ(asked, 1u);
    // 15 s for the drive after the disconnect's pause (seen at the rig's next 100 ms step),
    // then the touch all the same.
    EXPECT_EQ(steps(),
              (std::vector<std::string>{
                  "0 bootloader: Asking the radio to open its update drive",
                  "200 bootloader: Waiting up to 15 seconds for its update drive to appear",
                  "15200 bootloader: Trying the USB reset trick (1200 baud)",
                  "15700 bootloader: Waiting up to 15 seconds for its update drive to "
                  "appear",
                  "15700 write: Copying firmware.uf2 to the radio",
                  "15700 " + std::string(kWatch),
                  "15700 reboot: Firmware copied. The radio is restarting.",
                  "15700 verify: Waiting up to 45 seconds for the radio to come back as "
                  "a USB serial port",
              }));
    // The road closed the connection to free the port for the touch and doesn't open it again: no
    // serial port is connected at the end.
    auto port = drive(radio::connected_serial_port(radio));
    ASSERT_TRUE(port && port->ok());
    EXPECT_FALSE(**port);
}

TEST_F(Uf2RoadTest, NoDriveAfterTheTouchAsksTheUserAndWaitsTwoMinutes) {
    // A radio on a port that is not there: neither the request nor the touch reach it.
    shown_by_hand_at = 70s;
    auto outcome = run_from_port(device("/dev/ttyACM-gone", std::nullopt), flash(kNrf52Family));
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    const auto all = taken();
    // Stops the test here if events are missing, before the indexes below read past the end.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[2],
              "2000 {\"stage\":\"bootloader\",\"message\":\"Waiting up to 15 seconds for its "
              "update drive to appear\",\"percent\":null,\"instructions\":null}");
    EXPECT_EQ(all[3],
              "17000 {\"stage\":\"manual\",\"message\":\"The radio didn't open its update drive by "
              "itself. Let's do it by hand:\",\"percent\":null,\"instructions\":[\"nRF52 radios "
              "(RAK, T-Echo, T1000-E…): press RESET twice quickly. A drive should appear.\","
              "\"RP2040/RP2350 radios: unplug, hold BOOTSEL, plug back in, then release.\","
              "\"Vantrel is watching for the drive and will continue on its own (two "
              "minutes).\"]}");
    // The touch found no port within 2 s and its open failed; 15 s of listings followed.
    EXPECT_EQ(steps()[4], "70000 write: Copying firmware.uf2 to the radio");
    // The radio never came back over USB: the note, after 45 s.
    EXPECT_EQ(outcome->note,
              "The radio didn't reappear over USB yet. If its screen shows it booting, it's fine.");
    // 70,000 ms until the copy plus 45,200 for the wait: listings start at 0, 400 and so on up to
    // 44,800 ms, and the pause after the last one ends at 45,200, past the limit.
    EXPECT_EQ(elapsed_ms(), 115200);  // listings every 400 ms: the last starts at 44.8 s
    // No adapter came back, so there was no port on which to ask for the version.
    EXPECT_TRUE(returns.empty());
}

TEST_F(Uf2RoadTest, NoDriveAtAllEndsTheRoadAndReleasesThePort) {
    auto outcome = run_from_port(device("/dev/ttyACM-gone", std::nullopt), flash(kNrf52Family));
    EXPECT_EQ(outcome.message(),
              "No update drive appeared. Check the cable carries data and see Diagnostics.");
    // 2 s looking for the port to touch, 15 s of listings and 120 s by hand make 137 s.
    EXPECT_EQ(elapsed_ms(), 137000);
    // A road that fails must release the port too, or it would stay marked as held.
    EXPECT_FALSE(held("/dev/ttyACM-gone"));
}

// The image's family id is compared with the family read from the drive's INFO_UF2.TXT. The check
// comes before the first event and before the file is created, so a refusal leaves no trace on the
// drive.
TEST_F(Uf2RoadTest, AChipMismatchWritesNothing) {
    show_drive();
    const Uf2RoadEnv e = env();
    auto drives = e.drives.list_drives();
    ASSERT_EQ(drives.size(), 1u);
    ASSERT_EQ(drives[0].family, ChipFamily::nrf52);
    auto out = drive(uf2_road_from_drive(e, drives[0], flash(kRp2040Family)));
    ASSERT_TRUE(out && out->ok());
    EXPECT_EQ((*out)->message(),
              "This firmware is for a different chip (Rp2040) than the radio's bootloader "
              "(Nrf52). Nothing was written.");
    EXPECT_FALSE(fs::exists(drive_dir / "firmware.uf2"));
    EXPECT_TRUE(taken().empty());
}

TEST_F(Uf2RoadTest, ADriveWithoutAFolderIsMountedFirst) {
    // Mounting shows the folder and returns its path, so the road gets a place to write to only
    // through this call.
    struct FolderMounter final : platform::DriveMounter {
        Uf2RoadTest* test;
        std::vector<std::string> asked;
        Result<std::string> mount(const std::string& block_device) override {
            asked.push_back(block_device);
            test->show_drive();
            return test->drive_dir.string();
        }
    };
    auto mounter = std::make_shared<FolderMounter>();
    mounter->test = this;
    Uf2RoadEnv e = env();
    e.drives.mounter = mounter;
    // No mount folder is set, just the block device, which is what makes the road call the
    // mounter.
    discovery::Uf2Drive unmounted;
    unmounted.key = "uf2:/dev/sdz1";
    unmounted.label = "RAK4631";
    unmounted.blockDevice = "/dev/sdz1";
    unmounted.family = ChipFamily::nrf52;
    auto out = drive(uf2_road_from_drive(e, unmounted, flash(kNrf52Family, true)));
    ASSERT_TRUE(out && out->ok() && (*out)->ok());
    EXPECT_EQ(mounter->asked, std::vector<std::string>{"/dev/sdz1"});
    EXPECT_TRUE(fs::exists(drive_dir / "firmware.uf2"));
    EXPECT_EQ(steps().front(), "0 bootloader: Mounting RAK4631");

    // With neither a folder nor a block device there is nothing to hand to the mounter, and the
    // road ends with an error.
    unmounted.blockDevice.reset();
    auto nothing = drive(uf2_road_from_drive(e, unmounted, flash(kNrf52Family)));
    ASSERT_TRUE(nothing && nothing->ok());
    EXPECT_EQ((*nothing)->message(), "Can't find the drive to mount");
}

// After the copy the road watches the drive: a bootloader that took every block restarts and
// takes it away. Only an error at the final sync may be that restart; a failed write never
// handed the rest over, so it fails even when the drive then leaves (a pulled cable). A drive
// still there after a clean copy is a radio that may not have taken the firmware.
TEST_F(Uf2RoadTest, TheCopyIsDoneOnlyWhenTheDriveLeavesAfterTheLastBlock) {
    const std::string cable_out =
        "Copy failed after 512 of 1024 bytes: Input/output error. " + std::string(kUf2RadioState);
    const std::string sync_stays =
        "The end of the copy failed (Input/output error) and the radio's drive is still there, "
        "so the radio didn't take the new firmware. Its bootloader is intact and its drive is "
        "still open: start the flash again.";
    // The drive is still open after a failed write: nothing to do by hand but start again.
    const std::string write_stays = "Copy failed after 512 of 1024 bytes: Input/output error. " +
                                    std::string(kUf2DriveStillOpen);
    const std::string first_sync =
        "Copy failed after 0 of 1024 bytes: Input/output error. " + std::string(kUf2NothingCopied);
    const std::string clean_stays =
        "The firmware was copied, but the radio's drive is still there, so the radio may not "
        "have taken it (a bootloader passes over a firmware for another board). Its bootloader "
        "is intact and its drive is still open: check that the firmware is for this board, then "
        "start the flash again.";
    struct Case {
        std::optional<std::size_t> write_of, sync_of;  // the image is two pieces: 512 + 512
        bool leaves;
        std::string failure;  // "" for done
    };
    // Piece 0 is the first 512 bytes and piece 1 the final block. An error at sync 1 is a success
    // if the drive then leaves and a failure if it stays. An error at write 1 or at sync 0 fails
    // even when the drive leaves. A copy without errors still needs the drive to go.
    const std::vector<Case> cases = {
        {std::nullopt, 1, true, ""},
        {std::nullopt, 1, false, sync_stays},
        {1, std::nullopt, true, cable_out},
        {1, std::nullopt, false, write_stays},
        {std::nullopt, 0, true, first_sync},
        {std::nullopt, std::nullopt, true, ""},
        {std::nullopt, std::nullopt, false, clean_stays},
    };
    show_drive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        events.clear();
        // A whole file left from the round before would keep the drive off the listing, and the
        // check for one listed drive would fail.
        fs::remove(drive_dir / "firmware.uf2");
        drive_gone = false;
        // Decides the rounds where the file reaches its full 1024 bytes: a clean copy, or an error
        // at the final sync, when the bytes are already written.
        keeps_drive = !c.leaves;
        t0 = clock->now();
        testing::FaultyDrive faulty;
        faulty.fail_write_of = c.write_of;
        faulty.fail_sync_of = c.sync_of;
        // Decides the rounds that stop at 512 bytes, where the listing's own test for a whole file
        // would never take the drive away.
        faulty.on_fault = [this, &c] { drive_gone = c.leaves; };
        Uf2RoadEnv e = env();
        // These calls point back into `faulty`, which is declared before `e` and so outlives it.
        e.drives.files = faulty.calls();
        const auto listed = e.drives.list_drives();
        ASSERT_EQ(listed.size(), 1u);
        auto out = drive(uf2_road_from_drive(e, listed[0], flash(kNrf52Family)));
        ASSERT_TRUE(out && out->ok());
        const std::vector<std::string> s = steps();
        if (c.failure.empty()) {
            ASSERT_TRUE((*out)->ok()) << (*out)->message();
            ASSERT_GE(s.size(), 3u);
            EXPECT_EQ(s[1], "0 " + std::string(kWatch));
            EXPECT_EQ(s[2], "0 reboot: Firmware copied. The radio is restarting.");
            continue;
        }
        EXPECT_EQ((*out)->message(), c.failure);
        EXPECT_EQ(s.back().find("reboot"), std::string::npos);  // no "reboot" event
        // After the last block the road watches the drive for 5 s, and the two failures of a drive
        // that stays use up that time. The other failures are certain at once and end at 0.
        EXPECT_EQ(elapsed_ms(), c.failure == sync_stays || c.failure == clean_stays ? 5000 : 0);
    }
}

// A sync the drive takes long over can't be hurried: each 10 s it lasts is said, with how long.
TEST_F(Uf2RoadTest, ASyncTheDriveTakesLongOverIsSaid) {
    show_drive();
    Uf2RoadEnv e = env();
    // The sync below blocks until the clock reaches 25 s, and the clock is moved by the test's own
    // thread. Run inline, the sync would stop that thread and never end, so the copy needs a
    // thread of its own.
    e.drives.run_blocking = [](std::function<void()> fn) {
        return runtime::run_blocking(std::move(fn));
    };
    testing::FaultyDrive faulty;
    e.drives.files = faulty.calls();
    const auto done_at = clock->now() + 25s;
    // Replaces the final sync alone; the piece before it is still synced at once through
    // sync_data.
    e.drives.files.sync_all = [this, done_at](int) {
        // Shared with the scheduled callback, so the promise lives until set_value has returned,
        // even if this call wakes and leaves first.
        auto passed = std::make_shared<std::promise<void>>();
        auto until = passed->get_future();
        clock->schedule(done_at, [passed] { passed->set_value(); });
        until.wait();
        return 0;
    };
    const auto listed = e.drives.list_drives();
    ASSERT_EQ(listed.size(), 1u);
    auto out = drive(uf2_road_from_drive(e, listed[0], flash(kNrf52Family)));
    ASSERT_TRUE(out && out->ok());
    ASSERT_TRUE((*out)->ok()) << (*out)->message();
    const std::string waiting =
        " write: Waiting for the radio's drive to store what was copied ({} seconds so far); the "
        "system gives it the time it takes";
    const auto s = steps();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], "0 write: Copying firmware.uf2 to the radio");
    // The sync lasts 25 s, so it is reported at 10 and 20 s and is over before a third report at
    // 30.
    EXPECT_EQ(s[1], "10000" + fmt::format(fmt::runtime(waiting), 10));
    EXPECT_EQ(s[2], "20000" + fmt::format(fmt::runtime(waiting), 20));
    // The sync ends at 25 s on the clock, which may move on a step before the copy's thread is
    // seen to have finished.
    EXPECT_NE(s[3].find(" verify: Waiting for the radio to close its drive"), std::string::npos)
        << s[3];
    // std::stoll reads the leading digits and stops at the space, which gives the event's time.
    EXPECT_GE(std::stoll(s[3]), 25000) << s[3];
}

TEST_F(Uf2RoadTest, ADriveDeviceHasNoPortToWaitForAfterTheCopy) {
    show_drive();
    // The running radio is listed after the copy, but a road that began at a drive has no serial
    // port or USB details to match it with, so it isn't taken.
    adapters_after = {adapter(pty.slave_path(), "E2E1", true)};
    const Uf2RoadEnv e = env();
    auto out =
        drive(uf2_road_from_drive(e, e.drives.list_drives().at(0), flash(kNrf52Family, true)));
    ASSERT_TRUE(out && out->ok() && (*out)->ok());
    EXPECT_EQ((**out)->note,
              "The radio didn't reappear over USB yet. If its screen shows it booting, it's fine.");
    // The copy ends at 0, so this is the 45 s wait alone, rounded up to the next 400 ms pause.
    EXPECT_EQ(elapsed_ms(), 45200);
    EXPECT_TRUE(returns.empty());
    // A full install was asked for, but without a port there is nowhere to send the factory reset.
    EXPECT_TRUE(probes.empty());
}

TEST_F(Uf2RoadTest, AFullInstallResetsTheSettingsOnceTheRadioIsBack) {
    opens_on_request = true;
    discovery::RadioInfo info;
    info.my_info.emplace().my_node_num = 0x1234;
    probe_answer = info;
    // The radio's serial number on a board still in its bootloader, then on the running radio.
    adapters_after = {adapter("/dev/ttyACM-bootloader", "E2E1", false),
                      adapter(pty.slave_path(), "E2E1", true)};
    auto outcome = run_from_port(device(pty.slave_path(), "E2E1"), flash(kNrf52Family, true));
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(returns, std::vector<std::string>{"0 " + pty.slave_path()});
    EXPECT_EQ(outcome->verified_version, "2.7.15");
    EXPECT_EQ(outcome->note, "Settings were reset to factory defaults.");
    // The first probe asked for the update drive; the second carries the factory reset, sent to
    // the port where the radio came back.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[1].port, pty.slave_path());
    ASSERT_TRUE(probes[1].admin);
    EXPECT_EQ(std::get<proto::AdminMessage::factory_reset_device>(probes[1].admin->payload_variant),
              1);
    EXPECT_EQ(steps().back(), "0 verify: Erasing old settings (factory reset)");
}

// A full install whose radio returns without telling its version. The version is the sign that the
// new firmware runs, and without it the road sends no factory reset and gives no note about one.
TEST_F(Uf2RoadTest, AnUpdateOrAMissingVersionResetsNothing) {
    opens_on_request = true;
    discovery::RadioInfo info;
    info.my_info.emplace().my_node_num = 0x1234;
    probe_answer = info;
    adapters_after = {adapter(pty.slave_path(), "E2E1", true)};
    version.reset();
    auto outcome = run_from_port(device(pty.slave_path(), "E2E1"), flash(kNrf52Family, true));
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_FALSE(outcome->note);
    // The one probe is the request for the update drive; a reset would have been a second.
    EXPECT_EQ(probes.size(), 1u);
}

}  // namespace
}  // namespace vantrel::firmware
