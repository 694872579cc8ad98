/*
 * Takes a UF2 image to a radio, starting from its serial port or from a drive that is already
 * open. From a port, the drives present are recorded first, then the update drive is brought up by
 * an admin request, by the 1200-baud touch or by the user's hand. Both entries meet in
 * write_drive, which checks the chip, mounts, copies, waits for the drive to go and looks for the
 * serial port again. The environment is passed by reference through these coroutines, so it must
 * outlive the task that was started with it.
 */
#include "firmware/uf2_road.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "firmware/radio_return.h"
#include "log/log.h"
#include "radio/admin_request.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"

namespace vantrel::firmware {

namespace {

const log::Target uf2_road_log{"vantrel_zozi_lib::flash"};
const log::Target uf2_copy_log{"vantrel_zozi_lib::uf2"};

using discovery::PortEntry;

proto::AdminMessage enter_dfu_request() {
    proto::AdminMessage m;
    m.payload_variant.emplace<proto::AdminMessage::enter_dfu_mode_request>(true);
    return m;
}

proto::AdminMessage factory_reset_request() {
    proto::AdminMessage m;
    m.payload_variant.emplace<proto::AdminMessage::factory_reset_device>(1);
    return m;
}

void progress(const Uf2RoadEnv& env, std::string_view stage, std::string_view message,
              std::optional<float> percent = std::nullopt) {
    flash_progress(env.sink, stage, message, percent);
}

// A wait of more than a few seconds is said, with what it waits for and for how long at most.
void announce_wait(const Uf2RoadEnv& env, std::string_view stage, runtime::Duration limit,
                   std::string_view what) {
    progress(env, stage,
             fmt::format("Waiting up to {} seconds for {}",
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count(), what));
}

// Runs one probe of the port that carries an admin message along, limited by probe_limit. The
// outcome is handed back unjudged, because what counts as success depends on the caller:
// ask_for_drive wants a radio that described itself.
runtime::Task<discovery::ProbeOutcome> probe_with_admin(const Uf2RoadEnv& env, std::string port,
                                                        proto::AdminMessage admin) {
    discovery::ProbeRequest request;
    request.port = std::move(port);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(env.timing.probe_limit);
    request.admin = std::move(admin);
    auto probing = env.probe(std::move(request));
    co_return co_await std::move(probing);
}

// Does nothing when the environment has no discovery, so the road also runs without one; release
// follows the same rule.
void hold(const Uf2RoadEnv& env, const std::string& port) {
    if (env.discovery) discovery::hold_port(*env.discovery, port);
}

void release(const Uf2RoadEnv& env, const std::string& port) {
    if (env.discovery) discovery::release_port(*env.discovery, port);
}

// Asks the radio behind `port` to open its drive: through the connection when it is the
// connected radio (whose connection is then ended), else through a probe of the port.
// Whether it accepted. Leaves the port held.
runtime::Task<bool> ask_for_drive(const Uf2RoadEnv& env, const std::string& port) {
    auto asking = connected_radio_port(env.radio);
    const std::optional<std::string> connected = co_await std::move(asking);
    progress(env, "bootloader", "Asking the radio to open its update drive");
    // An empty optional equals no string, so having no connected radio leads to the probe below,
    // just as a radio connected on another port does.
    if (connected == port) {
        auto requesting =
            radio::radio_admin_request(env.radio, enter_dfu_request(), radio::AdminWait::nothing);
        const Status asked = co_await std::move(requesting);
        if (!asked)
            uf2_road_log.info("the radio didn't take the update-drive request: {}",
                              asked.message());
        // Comes after the request, which travels over this very connection. It runs even when the
        // request failed, so that the connection has been told to end before the reset touch tries
        // to open the same port.
        auto disconnecting = radio::send_disconnect(env.radio);
        co_await std::move(disconnecting);
        hold(env, port);
        co_return asked.ok();
    }
    hold(env, port);
    auto probing = probe_with_admin(env, port, enter_dfu_request());
    const discovery::ProbeOutcome answer = co_await std::move(probing);
    hold(env, port);
    // Acceptance is inferred from the answer: only a RadioInfo that yields a node summary counts.
    // Any other outcome gives false, which sends bring_up_drive on to the touch without waiting
    // for a drive.
    const auto* info = std::get_if<discovery::RadioInfo>(&answer);
    co_return info&& discovery::node_summary(*info).has_value();
}

// The device's port now, as the adapter listing names it, or `port` itself.
runtime::Task<std::string> port_to_touch(const Uf2RoadEnv& env,
                                         const discovery::DeviceEntry::Serial& device) {
    // The empty AdapterTest lets every adapter through, unlike running_radio after the copy: what
    // is wanted here is the port itself, whatever its guess says about the device behind it.
    auto searching = find_usb_port(env.adapters, env.timing.touch_search, device.port, device.usb,
                                   AdapterTest{});
    const std::optional<PortEntry> found = co_await std::move(searching);
    co_return found ? found->port : device.port;
}

// The drive made to appear: asked, touched, then by hand.
runtime::Task<Result<discovery::Uf2Drive>> bring_up_drive(
    const Uf2RoadEnv& env, const discovery::DeviceEntry::Serial& device,
    const DriveSnapshot& before) {
    auto asking = ask_for_drive(env, device.port);
    // A request that wasn't accepted skips the first wait, and an accepted one that brings no
    // drive in time falls through to the touch as well. The waits all compare with the same
    // `before`, so a drive that an earlier step opened late is still taken by a later one. With
    // the default timing their limits add up to 15 + 15 + 120 = 150 seconds.
    if (co_await std::move(asking)) {
        announce_wait(env, "bootloader", env.timing.drive_wait, "its update drive to appear");
        auto waiting = wait_for_new_uf2_drive(env.drives, env.timing.drive_wait, before);
        if (auto drive = co_await std::move(waiting)) co_return std::move(*drive);
    }
    progress(env, "bootloader", "Trying the USB reset trick (1200 baud)");
    auto finding = port_to_touch(env, device);
    const std::string name = co_await std::move(finding);
    // A touch that fails or throws is logged and doesn't end the road: the drive may still turn
    // up, and the manual instructions are still to come.
    try {
        auto touching = usb_reset_touch(env, name);
        const Status touched = co_await std::move(touching);
        if (!touched)
            uf2_road_log.info("the reset touch on {} failed: {}", name, touched.message());
    } catch (const std::exception& e) {
        uf2_road_log.info("the reset touch on {} failed: {}", name, e.what());
    }
    announce_wait(env, "bootloader", env.timing.drive_wait, "its update drive to appear");
    auto after_touch = wait_for_new_uf2_drive(env.drives, env.timing.drive_wait, before);
    if (auto drive = co_await std::move(after_touch)) co_return std::move(*drive);
    flash_manual(env.sink, "The radio didn't open its update drive by itself. Let's do it by hand:",
                 {"nRF52 radios (RAK, T-Echo, T1000-E…): press RESET twice quickly. A drive "
                  "should appear.",
                  "RP2040/RP2350 radios: unplug, hold BOOTSEL, plug back in, then release.",
                  "Vantrel is watching for the drive and will continue on its own (two minutes)."});
    auto by_hand = wait_for_new_uf2_drive(env.drives, env.timing.manual_wait, before);
    if (auto drive = co_await std::move(by_hand)) co_return std::move(*drive);
    co_return fail("No update drive appeared. Check the cable carries data and see Diagnostics.");
}

// The copy on the blocking pool. A sync the drive takes long over can't be hurried or left, so
// each time `copy_quiet` passes without a new piece on the drive, the wait is said with how
// long it has lasted.
runtime::Task<Result<Uf2Copied>> copy_saying_waits(const Uf2RoadEnv& env, const std::string& root,
                                                   const Uf2Image& image, DriveFileCalls calls) {
    // Borrowed from the shared pointer in env. The counting sink below uses it too, so env must
    // keep the clock until the copy has finished.
    runtime::Clock& clock = *env.drives.clock;
    // When the drive last took a piece, told by the copy's own progress events.
    using Ticks = runtime::Duration::rep;
    // Atomic because the copy stores it from the blocking pool while the loop below reads it, and
    // shared so that the sink keeps it alive on its own. It starts at the present time, so the
    // first quiet period runs from the start of the copy.
    auto last_piece = std::make_shared<std::atomic<Ticks>>(clock.now().time_since_epoch().count());
    EventSink counting(
        [last_piece, &clock, sink = env.sink](std::string_view type, JsonPayload payload) {
            // Any event the copy sends counts as a new piece. The time is stored before the event
            // is passed on, so a slow sink doesn't make the piece look later than it was.
            last_piece->store(clock.now().time_since_epoch().count());
            sink(type, std::move(payload));
        });
    // Captures nothing, since a lambda coroutine's captures live in the lambda object and not in
    // the coroutine's frame. What it needs comes in as parameters, which the frame keeps. The
    // image alone is borrowed, so the caller has to keep it until the copy is joined.
    auto copy = [](BlockingRunner runner, EventSink sink, std::string root, const Uf2Image& image,
                   DriveFileCalls calls) -> runtime::Task<Result<Uf2Copied>> {
        // Filled in from inside the runner's call. If the runner throws, the catch returns before
        // the empty optional could be dereferenced.
        std::optional<Result<Uf2Copied>> copied;
        try {
            auto copying = run_blocking_with(runner, [&] {
                copied.emplace(uf2_copy(sink, root, image.name, image.bytes, calls));
            });
            co_await std::move(copying);
        } catch (const std::exception& e) {
            co_return fail("Couldn't copy the firmware: the copy task failed", e.what());
        }
        co_return std::move(*copied);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned as a task of its own so that a deadline passing below gives up one join and not the
    // copy, which goes on while the wait is being announced. Each round of the loop joins the same
    // handle again.
    auto handle = runtime::spawn(
        executor, copy(env.drives.run_blocking, counting, root, image, std::move(calls)),
        "uf2 copy");
    Ticks counted_from = last_piece->load();
    int said = 0;  // since the last piece
    for (;;) {
        const Ticks last = last_piece->load();
        // A new piece starts the count afresh, so the next message is again due one full
        // copy_quiet after that piece.
        if (last != counted_from) {
            counted_from = last;
            said = 0;
        }
        const runtime::TimePoint since{runtime::Duration(last)};
        auto joining = handle.join();
        // The deadline is counted from the last piece and not from the previous message, so the
        // messages don't drift. With copy_quiet at 10 s and a last piece at second 30, they are
        // due at 40, 50 and 60. A piece at second 52 makes the deadline at 60 pass in silence, and
        // the next message is due at 62.
        auto limited = runtime::with_deadline_at(clock, since + env.timing.copy_quiet * (said + 1),
                                                 std::move(joining));
        // Three layers to unwrap: an empty optional means the deadline passed, an error in the
        // outer Result means the task itself failed, and the inner Result is the copy's own.
        std::optional<Result<Result<Uf2Copied>>> joined = co_await std::move(limited);
        if (joined) {
            if (!*joined)
                co_return fail("Couldn't copy the firmware: the copy task failed",
                               joined->message());
            co_return std::move(**joined);
        }
        if (last_piece->load() != last) continue;  // a new piece: counted again from it
        ++said;
        progress(
            env, "write",
            fmt::format(
                "Waiting for the radio's drive to store what was copied ({} seconds "
                "so far); the system gives it the time it takes",
                std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count()));
    }
}

// An adapter without a guess is turned down, and so is one guessed to be a bootloader, so that a
// serial port offered by the bootloader isn't taken for the radio running its new firmware.
bool running_radio(const PortEntry& adapter) {
    return adapter.guess && adapter.guess->likelyRadio && !adapter.guess->bootloader;
}

// Chip check, mount, copy, the radio's return and the factory reset.
runtime::Task<Result<FlashOutcome>> write_drive(const Uf2RoadEnv& env, discovery::Uf2Drive drive,
                                                Uf2Flash flash, std::string old_port,
                                                std::optional<platform::UsbDetails> old_usb) {
    const ChipFamily image_family = uf2_image_family(flash.image.bytes);
    // Only two known families that differ stop the flash, such as an nRF52 image for an RP2040
    // drive. An unknown on either side leaves nothing to compare and goes ahead. The check stands
    // before the mount and the copy, which is what makes "Nothing was written" true.
    if (drive.family != ChipFamily::unknown && image_family != ChipFamily::unknown &&
        drive.family != image_family)
        co_return fail(fmt::format(
            "This firmware is for a different chip ({}) than the radio's bootloader ({}). "
            "Nothing was written.",
            chip_family_text(image_family), chip_family_text(drive.family)));
    std::string root;
    if (drive.mount) {
        root = *drive.mount;
    } else {
        progress(env, "bootloader", "Mounting " + drive.label);
        if (!drive.blockDevice) co_return fail("Can't find the drive to mount");
        auto mounting = mount_uf2_drive(env.drives, *drive.blockDevice);
        VANTREL_CO_TRY_ASSIGN(folder, co_await std::move(mounting));
        root = std::move(folder);
    }
    progress(env, "write", "Copying " + flash.image.name + " to the radio", 0.0f);
    DriveFileCalls calls = env.drives.files;
    // A test already set in the environment is kept. The default one refers to `drive` and `root`
    // in this frame, so neither may be moved from before the copy has been awaited; both are
    // needed again by drive_leaves.
    if (!calls.drive_still_open)
        calls.drive_still_open = [&env, &drive, &root] {
            return drive_listed(env.drives, drive.key, root);
        };
    auto copying = copy_saying_waits(env, root, flash.image, std::move(calls));
    // A copy that failed outright leaves here. One whose final sync failed still arrives as a
    // value with final_fault set, because only the drive's leaving or staying tells whether the
    // radio got everything.
    VANTREL_CO_TRY_ASSIGN(copy, co_await std::move(copying));
    // A bootloader that holds every block restarts and takes its drive away. A drive still
    // there did not restart: after a clean copy it refused the image, after a failed final
    // sync it never got the last block. A pulled cable looks like a restart here, but only for
    // the last block's sync.
    progress(env, "verify", "Waiting for the radio to close its drive and restart (a few seconds)");
    auto leaving = drive_leaves(env.drives, drive.key, root);
    if (!co_await std::move(leaving)) {
        if (copy.final_fault)
            co_return fail(fmt::format(
                "The end of the copy failed ({}) and the radio's drive is still there, so the "
                "radio didn't take the new firmware. Its bootloader is intact and its drive is "
                "still open: start the flash again.",
                *copy.final_fault));
        co_return fail(
            "The firmware was copied, but the radio's drive is still there, so the radio may not "
            "have taken it (a bootloader passes over a firmware for another board). Its "
            "bootloader is intact and its drive is still open: check that the firmware is for "
            "this board, then start the flash again.");
    }
    if (copy.final_fault)
        uf2_copy_log.info("drive went away during the final sync ({}); treating as done",
                          *copy.final_fault);
    progress(env, "reboot", "Firmware copied. The radio is restarting.");
    announce_wait(env, "verify", env.timing.reappear_limit,
                  "the radio to come back as a USB serial port");

    // The firmware counts as taken from here on, so no later step returns an error: a port that
    // doesn't come back or a reset that fails becomes a note in the outcome.
    FlashOutcome outcome;
    outcome.backup_path = std::move(flash.backup_path);
    auto searching = find_usb_port(env.adapters, env.timing.reappear_limit, std::move(old_port),
                                   std::move(old_usb), running_radio);
    const std::optional<PortEntry> back = co_await std::move(searching);
    if (!back) {
        outcome.note =
            "The radio didn't reappear over USB yet. If its screen shows it booting, "
            "it's fine.";
        co_return outcome;
    }
    // Without this function verified_version stays empty, and so the factory reset below is
    // skipped as well.
    if (env.wait_for_radio_return) {
        auto waiting = env.wait_for_radio_return(env.timing.return_limit, back->port, back->usb);
        outcome.verified_version = co_await std::move(waiting);
    }
    // The reset goes only to a radio that has reported its version, so the request meets firmware
    // that is already up and answering. It uses the port found just now, as the radio may have
    // come back under another name.
    if (flash.mode == InstallMode::Full && outcome.verified_version) {
        progress(env, "verify", "Erasing old settings (factory reset)");
        auto resetting = probe_with_admin(env, back->port, factory_reset_request());
        const discovery::ProbeOutcome reset = co_await std::move(resetting);
        if (const auto* e = std::get_if<platform::PortError>(&reset))
            outcome.note = "Couldn't factory-reset afterwards: " + platform::port_error_text(*e);
        else
            outcome.note = "Settings were reset to factory defaults.";
    }
    co_return outcome;
}

}  // namespace

runtime::Task<Status> usb_reset_touch(const Uf2RoadEnv& env, std::string port) {
    platform::OpenedPort opened;
    // Opening a port can block, so it is done on the runner. The lambda writes to `opened` and
    // reads `port` by reference, which holds because this coroutine awaits it before going on.
    auto opening = run_blocking_with(env.drives.run_blocking, [&] {
        opened = env.open_touch_port ? env.open_touch_port(port)
                                     : platform::open_serial_port(port, 1200, 500ms);
    });
    co_await std::move(opening);
    if (const auto* e = std::get_if<platform::PortError>(&opened))
        co_return fail(platform::port_error_text(*e));
    auto& handle = std::get<std::unique_ptr<platform::SerialPort>>(opened);
    // Opening at 1200 baud is the cue; the DTR drop makes it certain where the port has the line.
    if (Status up = handle->set_modem_lines(true, false); !up)
        uf2_road_log.debug("raising DTR on {}: {}", port, up.message());
    // Both pauses are kept even when setting the line failed, so a port without modem lines still
    // stays open at 1200 baud for 100 + 400 = 500 ms by default.
    co_await runtime::sleep_for(*env.drives.clock, env.timing.dtr_high);
    if (Status down = handle->set_modem_lines(false, false); !down)
        uf2_road_log.debug("dropping DTR on {}: {}", port, down.message());
    co_await runtime::sleep_for(*env.drives.clock, env.timing.after_touch);
    // Closes the port at a definite moment, after the second pause, and not whenever the
    // coroutine's frame happens to be destroyed.
    handle.reset();
    co_return Status();
}

runtime::Task<Result<FlashOutcome>> uf2_road_from_drive(const Uf2RoadEnv& env,
                                                        discovery::Uf2Drive drive, Uf2Flash flash) {
    // This road takes no hold on a port, so it has none to release.
    auto writing = write_drive(env, std::move(drive), std::move(flash), "", std::nullopt);
    co_return co_await std::move(writing);
}

runtime::Task<Result<FlashOutcome>> uf2_road_from_port(const Uf2RoadEnv& env,
                                                       discovery::DeviceEntry::Serial device,
                                                       Uf2Flash flash) {
    // Must be taken before the radio is asked for anything: a drive that was already there,
    // perhaps another radio's, can then be told from the one this radio opens.
    auto snapshotting = drive_snapshot(env.drives);
    Result<DriveSnapshot> before = co_await std::move(snapshotting);
    if (!before) {
        release(env, device.port);
        co_return std::move(before).error();
    }
    auto bringing = bring_up_drive(env, device, *before);
    Result<discovery::Uf2Drive> brought = co_await std::move(bringing);
    // Stands before the result is unwrapped, because a failed bring-up returns on the next line
    // and would leave the port held. After a success the port has to be free as well, since
    // write_drive may probe the returned radio on it.
    release(env, device.port);
    VANTREL_CO_TRY_ASSIGN(drive, std::move(brought));
    // The old port name and USB details go along so that write_drive can recognise the radio when
    // it comes back.
    auto writing = write_drive(env, std::move(drive), std::move(flash), device.port, device.usb);
    co_return co_await std::move(writing);
}

Uf2RoadEnv system_uf2_env() {
    Uf2RoadEnv env;
    // The drive waits, the adapter search and the probe share one clock, so their limits are
    // measured on the same time.
    auto clock = runtime::shared_runtime().clock_ptr();
    env.drives.clock = clock;
    env.drives.list_drives = [] { return discovery::scan_uf2_drives(); };
    env.drives.mounter = platform::udisks_mounter();
    env.adapters.clock = clock;
    env.adapters.list_adapters = [] { return discovery::usb_adapter_table(); };
    // Captures the shared pointer by value: the probe is given a plain reference to the clock,
    // which therefore has to live as long as this function object.
    env.probe = [clock](discovery::ProbeRequest request) {
        return discovery::probe_radio(std::move(request), *clock);
    };
    // open_touch_port is left empty, which makes usb_reset_touch open the real serial port itself.
    return env;
}

}  // namespace vantrel::firmware
