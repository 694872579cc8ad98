/*
 * Runs one firmware install from the request to its final event, one at a time in the process.
 * flash_start takes the guard, pauses the discovery and awaits the job, which picks a road by the
 * device key: "wifi", "bluetooth", or else a USB device from the discovery's list. Over USB the
 * image is prepared first, a probe still on the port is waited out, the settings are backed up
 * when asked, and the image's kind chooses the UF2 or the ESP32 road. Failures come back as
 * Results, from which flash_start makes the last event.
 */
#include "firmware/flash_job.h"

#include <fmt/format.h>

#include "backup/backups.h"
#include "ble/ble_link.h"
#include "discovery/usb_table.h"
#include "firmware/bluetooth_road.h"
#include "firmware/esp32_road.h"
#include "firmware/flash_events.h"
#include "firmware/prepare.h"
#include "firmware/radio_return.h"
#include "firmware/uf2_road.h"
#include "firmware/wifi_road.h"
#include "log/log.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "util/secure.h"
#include "util/text.h"

namespace vantrel::firmware {

namespace {

using discovery::DeviceEntry;

const log::Target flash_job_log{"vantrel_zozi_lib::flash"};

constexpr const char* kGoneText =
    "That radio is no longer connected. Plug it back in and try again.";

// Zeroes the passphrase's memory before the text goes.
void wipe_passphrase(std::optional<std::string>& passphrase) {
    if (!passphrase) return;
    // The whole capacity is zeroed, not just the size: a moved-from or shortened string can still
    // hold old characters past its end.
    secure_zero(passphrase->data(), passphrase->capacity());
    passphrase.reset();
}

// The request's own copy of the passphrase is wiped however the job ends.
struct PassphraseWiper {
    // A reference, so the optional must outlive the wiper; in flash_job it's a parameter, which
    // goes after the locals.
    std::optional<std::string>& passphrase;
    ~PassphraseWiper() { wipe_passphrase(passphrase); }
};

// The roads take env and request by reference, which holds only while the caller stays suspended
// on the task; each caller here awaits it before its own frame ends.
runtime::Task<Result<FlashOutcome>> run_wifi_road(const FlashEnv& env,
                                                  const FlashRequest& request) {
    const WifiRoadEnv wifi{env.sink, env.clock, env.firmware, env.radio, {}};
    auto road = wifi_road(wifi, request);
    co_return co_await std::move(road);
}

runtime::Task<Result<FlashOutcome>> run_bluetooth_road(const FlashEnv& env,
                                                       const FlashRequest& request) {
    if (!env.ble) co_return fail("This computer has no Bluetooth support.");
    const BluetoothRoadEnv bluetooth{*env.firmware, env.sink, env.radio, *env.ble, {}};
    auto road = bluetooth_road(bluetooth, request);
    co_return co_await std::move(road);
}

runtime::Task<Result<FlashOutcome>> run_uf2_road(const FlashEnv& env, const FlashRequest& request,
                                                 const DeviceEntry& device, Uf2Image image,
                                                 FlashOutcome outcome) {
    if (!env.uf2) co_return fail("Copying UF2 firmware isn't available on this computer.");
    // Works on a copy, since env is const and shared by the whole job. The copy then gets this
    // job's own sink, states, probe and clock in place of whatever it was built with.
    Uf2RoadEnv uf2 = *env.uf2;
    uf2.sink = env.sink;
    uf2.discovery = env.discovery;
    uf2.radio = env.radio;
    uf2.probe = env.probe;
    uf2.drives.clock = env.clock;
    uf2.drives.run_blocking = env.run_blocking;
    uf2.adapters = flash_adapter_search(env);
    // Captures env by reference: the closure is used by the road, which is awaited below while env
    // is still alive.
    uf2.wait_for_radio_return = [&env](runtime::Duration limit, std::string port,
                                       std::optional<platform::UsbDetails> usb) {
        return wait_for_radio_return(env, limit, std::move(port), std::move(usb));
    };
    Uf2Flash flash{std::move(image), request.mode, std::move(outcome.backup_path)};
    if (const auto* drive = std::get_if<DeviceEntry::Uf2Drive>(&device.value)) {
        auto road = uf2_road_from_drive(uf2, *drive, std::move(flash));
        co_return co_await std::move(road);
    }
    // Whatever isn't a drive is taken to be a serial port; std::get throws if the entry is
    // neither.
    auto road =
        uf2_road_from_port(uf2, std::get<DeviceEntry::Serial>(device.value), std::move(flash));
    co_return co_await std::move(road);
}

// Returns a copy, so the job keeps its device even if the discovery's list changes later. Having
// no discovery gives the same empty result as a key that isn't listed.
std::optional<DeviceEntry> find_device(const FlashEnv& env, const std::string& key) {
    if (!env.discovery) return std::nullopt;
    for (auto& d : discovery::discovery_devices(*env.discovery)) {
        // The lambda spells out its reference return type; a deduced one would copy the key of
        // each device looked at.
        const std::string& k =
            std::visit([](const auto& e) -> const std::string& { return e.key; }, d.value);
        if (k == key) return d;
    }
    return std::nullopt;
}

// The backup from the connected session, when it is this radio and has its whole configuration.
runtime::Task<std::optional<Result<backup::WrittenBackup>>> backup_from_session(
    const FlashEnv& env, const std::string& port, const std::optional<std::string>& passphrase) {
    auto connected = co_await connected_radio_port(env.radio);
    // The connected radio may be another one, whose settings must not be saved as this one's.
    if (!connected || *connected != port) co_return std::nullopt;
    auto taking = radio::connected_session(env.radio);
    auto session = co_await std::move(taking);
    if (!session) co_return std::nullopt;
    auto copying = radio::session_radio_info(*session);
    const auto picture = co_await std::move(copying);
    if (!picture.complete) co_return std::nullopt;
    auto writing = backup::backup_radio_settings(*session, env.backups_folder, passphrase,
                                                 backup::unix_seconds(*env.clock));
    co_return co_await std::move(writing);
}

// Probes the port for the configuration and writes what comes back to a backup file. Only a busy
// port is tried again: with busy_retries at 3 and a pause of 2 s, that makes at most four probes
// with 6 s of pauses between them. Another kind of error ends it at once with the port's own error
// text.
runtime::Task<Result<backup::WrittenBackup>> backup_by_probe(
    const FlashEnv& env, const std::string& port, const std::optional<std::string>& passphrase) {
    for (int retries = 0;; ++retries) {
        discovery::ProbeRequest request;
        request.port = port;
        request.timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(env.timing.backup_probe_limit);
        request.wait_for_config_complete = true;
        auto probing = env.probe(std::move(request));
        auto outcome = co_await std::move(probing);
        if (auto* picture = std::get_if<discovery::RadioInfo>(&outcome)) {
            // Filled by the blocking work through its reference capture. This frame stays
            // suspended until that work is done, so the picture, the passphrase and this variable
            // outlive it.
            std::optional<Result<std::filesystem::path>> written;
            auto writing = env.run_blocking([&] {
                written.emplace(backup::write_settings_backup(
                    env.backups_folder, *picture, std::nullopt, std::nullopt, passphrase,
                    backup::unix_seconds(*env.clock)));
            });
            co_await std::move(writing);
            VANTREL_CO_TRY_ASSIGN(path, std::move(*written));
            // The probe's picture holds no canned messages or ringtone, and none is asked for.
            co_return backup::WrittenBackup{std::move(path), std::nullopt};
        }
        const auto& error = std::get<platform::PortError>(outcome);
        if (error.kind != platform::PortError::Kind::Busy || retries >= env.timing.busy_retries)
            co_return fail(platform::port_error_text(error));
        co_await runtime::sleep_for(*env.clock, env.timing.busy_retry_pause);
    }
}

// The backup from the connected session when it serves, else from a probe of the port.
runtime::Task<Result<backup::WrittenBackup>> take_settings_backup(
    const FlashEnv& env, const std::string& port, const std::optional<std::string>& passphrase) {
    auto from_session = co_await backup_from_session(env, port, passphrase);
    // Empty means the session doesn't serve, and the probe takes over. A Result that holds an
    // error is not empty: the session was the right one and its backup failed, so that error
    // stands and no probe is tried.
    if (from_session) co_return std::move(*from_session);
    auto probing = backup_by_probe(env, port, passphrase);
    co_return co_await std::move(probing);
}

// The settings backup before a USB flash; its path, or nothing when it failed (and the job goes
// on), or an error that ends a full install before anything is touched.
runtime::Task<Result<std::optional<std::string>>> settings_backup(const FlashEnv& env,
                                                                  const FlashRequest& request,
                                                                  const std::string& port) {
    flash_progress(env.sink, "backup", "Backing up the radio's settings", std::nullopt);
    auto taking = take_settings_backup(env, port, request.backup_passphrase);
    const Result<backup::WrittenBackup> written = co_await std::move(taking);
    if (written) {
        const std::string path = written->path.string();
        std::string said = fmt::format("Settings saved to {}", path);
        // A backup can succeed and still lack something; the user hears of it in the same event.
        if (written->left_out) said += ". " + *written->left_out;
        flash_progress(env.sink, "backup", said, std::nullopt);
        co_return std::optional<std::string>(path);
    }
    // A full install erases the settings: without their backup, nothing is touched.
    if (request.mode == InstallMode::Full)
        co_return prefixed("Couldn't back up settings (", written, "). Nothing was flashed.");
    flash_progress(env.sink, "backup",
                   fmt::format("Couldn't back up settings ({}). Continuing.", written.message()),
                   std::nullopt);
    co_return std::optional<std::string>();
}

runtime::Task<Result<FlashOutcome>> usb_road(const FlashEnv& env, const FlashRequest& request) {
    const auto device = find_device(env, request.device_key);
    if (!device) co_return fail(kGoneText);
    flash_progress_preparing(env.sink);
    const ChipFamily family = chip_for_preparation(request.architecture, &*device);
    // The image is obtained before anything opens the port, so a failed download or an unreadable
    // file ends the job with the radio untouched.
    auto preparing = prepare_firmware_image(*env.firmware, env.sink, request, family);
    VANTREL_CO_TRY_ASSIGN(image, co_await std::move(preparing));

    FlashOutcome outcome;
    // Points into `device`, which lives in this frame until the road has ended; null when the
    // device is a UF2 drive.
    const auto* serial = std::get_if<DeviceEntry::Serial>(&device->value);
    // Every road below opens the port: the backup's probe, the bootloader, the reset touch.
    if (serial) {
        // Pausing the discovery doesn't end a probe that is already on the port, so that one is
        // waited for here.
        auto probe_ending = wait_for_probe_to_end(env, serial->port);
        co_await std::move(probe_ending);
    }
    // A UF2 drive has no serial port to read settings from, so this step is passed over for it.
    if (request.backup && serial) {
        auto backing_up = settings_backup(env, request, serial->port);
        // An error arrives here only for a full install whose backup failed. For an update the
        // path may be empty, and the flash goes on without one.
        VANTREL_CO_TRY_ASSIGN(path, co_await std::move(backing_up));
        outcome.backup_path = std::move(path);
    }

    // The image decides the road, not the device: a serial port can lead to either road, a drive
    // only to the UF2 one.
    if (auto* uf2 = std::get_if<Uf2Image>(&image)) {
        auto road = run_uf2_road(env, request, *device, std::move(*uf2), std::move(outcome));
        co_return co_await std::move(road);
    }
    auto& esp32 = std::get<Esp32Images>(image);
    if (!serial)
        co_return fail(
            "That's a UF2 drive, but this firmware is for an ESP32. Pick the radio's USB port "
            "instead.");
    auto road = esp32_road(env, request, *serial, std::move(esp32), std::move(outcome));
    co_return co_await std::move(road);
}

}  // namespace

// The clock stays null here, which is why the probe takes the shared runtime's clock. The caller
// must set env.clock before a USB job, as the backup dereferences it for its time stamp.
FlashEnv system_flash_env() {
    FlashEnv env;
    env.probe = [](discovery::ProbeRequest request) -> runtime::Task<discovery::ProbeOutcome> {
        auto probing =
            discovery::probe_radio(std::move(request), runtime::shared_runtime().clock());
        co_return co_await std::move(probing);
    };
    env.list_adapters = [] { return discovery::usb_adapter_table(); };
    env.open_port = [](const std::string& port) {
        return platform::open_flash_port(port, 115200, std::chrono::seconds(3));
    };
    env.run_blocking = [](std::function<void()> fn) {
        return runtime::run_blocking(std::move(fn));
    };
    env.uf2 = system_uf2_env();
    env.ble = &ble::shared_ble_env();
    return env;
}

// A given architecture settles the matter alone: "esp32-s3" gives esp32, "rp2350" gives rp2040,
// and "RP2040" gives unknown without a look at the device. The device is asked only when no
// architecture is given, and a serial port without a guess gives unknown.
ChipFamily chip_for_preparation(const std::optional<std::string>& architecture,
                                const DeviceEntry* device) {
    if (architecture) {
        const std::string_view a = *architecture;
        if (a.starts_with("esp32")) return ChipFamily::esp32;
        if (a.starts_with("nrf52")) return ChipFamily::nrf52;
        if (a.starts_with("rp2")) return ChipFamily::rp2040;
        return ChipFamily::unknown;
    }
    if (!device) return ChipFamily::unknown;
    if (const auto* drive = std::get_if<DeviceEntry::Uf2Drive>(&device->value))
        return drive->family;
    const auto& serial = std::get<DeviceEntry::Serial>(device->value);
    return serial.guess ? serial.guess->family : ChipFamily::unknown;
}

runtime::Task<Result<FlashOutcome>> flash_job(const FlashEnv& env, FlashRequest request) {
    PassphraseWiper wiper{request.backup_passphrase};
    // The two fixed names are compared before the discovery's list is searched, so these roads
    // need no listed device.
    if (request.device_key == "wifi") {
        auto road = run_wifi_road(env, request);
        co_return co_await std::move(road);
    }
    if (request.device_key == "bluetooth") {
        auto road = run_bluetooth_road(env, request);
        co_return co_await std::move(road);
    }
    auto road = usb_road(env, request);
    co_return co_await std::move(road);
}

// One flag for the whole process. The reference is writable, so code that only wants to know must
// load it; storing false during a job would let a second one start beside it.
std::atomic<bool>& flash_running() {
    static std::atomic<bool> running{false};
    return running;
}

std::string flash_done_message(const FlashOutcome& outcome) {
    if (outcome.verified_version)
        return fmt::format("Done. The radio is running {}.", one_line(*outcome.verified_version));
    return "Done. The radio is rebooting with the new firmware.";
}

namespace {

// The job's outcome, or the sentence for an exception it ended with.
runtime::Task<Result<FlashOutcome>> flash_job_or_its_exception(const FlashEnv& env,
                                                               FlashRequest request) {
    // The job's exceptions surface at the co_await, so that has to stand inside the try. Catching
    // them here lets flash_start go on to resume the discovery, send the "error" event and free
    // the guard.
    try {
        auto job = flash_job(env, std::move(request));
        // The call above has already moved the request into the job's frame. A moved-from optional
        // stays engaged, and the characters of a short string can remain in its inline buffer, so
        // they are wiped now and not after the long wait.
        wipe_passphrase(request.backup_passphrase);  // what the move left behind
        co_return co_await std::move(job);
    } catch (const std::exception& e) {
        flash_job_log.error("the flash job ended with an exception: {}", e.what());
        co_return flash_stopped_unexpectedly(e.what());
    }
}

}  // namespace

// env is taken by value and lives in this frame to the end, which is what lets the tasks below
// hold it by reference.
runtime::Task<Result<FlashOutcome>> flash_start(FlashEnv env, FlashRequest request) {
    // exchange tests and takes the guard in one step, so of two simultaneous requests just one
    // sees false. The refused one must leave the flag alone, since it belongs to the running job.
    if (flash_running().exchange(true)) {
        wipe_passphrase(request.backup_passphrase);
        co_return fail("A flash is already running");
    }
    // Comes after the guard, so a refused request can't change the pause that the running job
    // relies on.
    if (env.discovery) discovery::discovery_set_paused(*env.discovery, true);
    auto job = flash_job_or_its_exception(env, std::move(request));
    const Result<FlashOutcome> outcome = co_await std::move(job);
    if (env.discovery) discovery::discovery_set_paused(*env.discovery, false);
    if (outcome)
        flash_progress(env.sink, "done", flash_done_message(*outcome), 100.0f);
    else
        flash_progress(env.sink, "error", outcome.message(), std::nullopt);
    // Freed after the final event, so a new job's events can't come ahead of this job's ending. A
    // request made from inside the sink's "done" call is therefore still refused.
    flash_running().store(false);
    co_return outcome;
}

}  // namespace vantrel::firmware
