#include "firmware/bluetooth_road.h"

#include <fmt/format.h>

#include "firmware/downloads.h"
#include "firmware/flash_events.h"
#include "firmware/prepare.h"
#include "link/connect_target.h"
#include "log/log.h"
#include "radio/admin_request.h"
#include "runtime/clock.h"
#include "util/overload.h"

namespace vantrel::firmware {

namespace {

const log::Target bluetooth_road_log{"vantrel_zozi_lib::flash"};

runtime::Task<Result<Bytes>> package_bytes(const BluetoothRoadEnv& parts,
                                           const FlashRequest& request) {
    if (const auto* file = std::get_if<FileSource>(&request.source))
        co_return co_await read_chosen_firmware(parts.firmware, file->path);
    const auto& version = std::get<ReleaseSource>(request.source).version;
    if (!request.board) co_return fail(std::string(kNoBoardChosen));
    auto fetched = co_await download_firmware(parts.firmware, version, *request.board);
    VANTREL_CO_TRY_ASSIGN(manifest, std::move(fetched));
    const ManifestFile* ota = first_ota_zip(manifest);
    if (!ota) co_return fail("This release has no Bluetooth update for this board");
    ProgressFn progress = download_progress(parts.sink);
    auto downloading = download_firmware_file(parts.firmware, version, *ota, std::move(progress));
    co_return co_await std::move(downloading);
}

// Whether a radio is connected (over any link); the session is not held past the check.
runtime::Task<bool> radio_connected(const BluetoothRoadEnv& parts) {
    if (!parts.radio) co_return false;
    auto session = co_await radio::connected_session(parts.radio);
    co_return session.ok();
}

// The connected radio's Bluetooth address, when it is connected over Bluetooth.
runtime::Task<std::optional<platform::BleAddress>> radio_ble_address(
    const BluetoothRoadEnv& parts) {
    auto target = co_await radio::current_target(parts.radio);
    if (!target) co_return std::nullopt;
    const auto* ble = std::get_if<link::BleTarget>(&*target);
    if (!ble) co_return std::nullopt;
    co_return platform::BleAddress::parse(ble->id);
}

void looking_for_bootloader(const BluetoothRoadEnv& parts) {
    flash_progress(parts.sink, "bootloader", "Looking for the radio in update mode", std::nullopt);
}

// Asks the connected radio to restart into its bootloader, then lets go of it. The connection
// ends only once the radio confirmed the request, closed the link or let the reply time pass:
// the link drops what it has not yet written when it stops, so ending at once could lose the
// request. Its refusal changes nothing.
runtime::Task<void> restart_connected_radio(const BluetoothRoadEnv& parts) {
    flash_progress(parts.sink, "bootloader", "Asking the radio to restart into its update mode",
                   std::nullopt);
    proto::AdminMessage m;
    m.payload_variant.emplace<proto::AdminMessage::enter_dfu_mode_request>(true);
    auto asking =
        radio::radio_admin_request(parts.radio, std::move(m), radio::AdminWait::acknowledgement);
    if (const Status asked = co_await std::move(asking); !asked)
        bluetooth_road_log.info("the radio didn't confirm the restart request: {}",
                                asked.message());
    co_await radio::send_disconnect(parts.radio);
    co_await runtime::sleep_for(*parts.ble.clock, parts.timing.restart_pause);
    looking_for_bootloader(parts);
}

}  // namespace

const ManifestFile* first_ota_zip(const BoardManifest& manifest) {
    for (const auto& f : manifest.files)
        if (f.name.ends_with("-ota.zip")) return &f;
    return nullptr;
}

void report_dfu_progress(const EventSink& sink, const DfuProgress& progress) {
    std::visit(
        Overload{
            [&](const DfuConnecting&) {
                flash_progress(sink, "bootloader", "Connecting to the radio's bootloader",
                               std::nullopt);
            },
            [&](const DfuErasing&) { flash_progress_radio_erasing(sink); },
            [&](const DfuSending& s) {
                const float percent = static_cast<float>(s.sent) * 100.0f /
                                      static_cast<float>(std::max<std::uint64_t>(s.total, 1));
                flash_progress(sink, "write", "Sending the firmware over Bluetooth", percent);
            },
            [&](const DfuVerifying&) { flash_progress_radio_verifying(sink); },
        },
        progress);
}

runtime::Task<Result<FlashOutcome>> bluetooth_road(const BluetoothRoadEnv& parts,
                                                   const FlashRequest& request) {
    if (request.mode == InstallMode::Full)
        co_return fail("Over Bluetooth, Vantrel can only update (erasing needs USB)");
    flash_progress_preparing(parts.sink);
    auto got = co_await package_bytes(parts, request);
    VANTREL_CO_TRY_ASSIGN(bytes, std::move(got));
    auto read = read_dfu_package(bytes);
    VANTREL_CO_TRY_ASSIGN(package, std::move(read));

    // The bootloader to update is the connected radio's: the search ties it to the radio by its
    // address, or by its starting to advertise once the radio was asked to restart.
    DfuSearch search;
    search.look_before = parts.timing.look_before;
    search.settle = parts.timing.settle;
    auto checking = radio_connected(parts);
    if (co_await std::move(checking)) {
        auto addressing = radio_ble_address(parts);
        search.radio_address = co_await std::move(addressing);
        search.restart = [&parts] { return restart_connected_radio(parts); };
    } else {
        looking_for_bootloader(parts);
        search.on_watching = [sink = parts.sink](const platform::BleAddress& found,
                                                 std::chrono::milliseconds left) {
            const auto seconds = (left + std::chrono::milliseconds(999)) / std::chrono::seconds(1);
            flash_progress(sink, "bootloader",
                           fmt::format("Found {} in update mode. With no radio connected, Vantrel "
                                       "can't tell which radio is yours, so it watches for {} "
                                       "more seconds that no other one is in update mode.",
                                       found.text(), seconds),
                           std::nullopt);
        };
    }
    auto finding = find_dfu_bootloader(parts.ble, parts.timing.search_limit, std::move(search));
    auto found = co_await std::move(finding);
    VANTREL_CO_TRY_ASSIGN(bootloader, std::move(found));
    // Named before the await: g++ 12 destroys temporaries of an awaited call twice.
    DfuProgressFn report = [sink = parts.sink](const DfuProgress& p) {
        report_dfu_progress(sink, p);
    };
    auto sending = run_legacy_dfu(parts.ble, std::move(bootloader), package, std::move(report),
                                  parts.timing.transfer);
    auto sent = co_await std::move(sending);
    VANTREL_CO_TRY(std::move(sent));
    flash_progress(parts.sink, "reboot", "The radio is restarting with the new firmware",
                   std::nullopt);
    co_return FlashOutcome{std::nullopt, std::nullopt, std::string(kBleDfuNote)};
}

}  // namespace vantrel::firmware
