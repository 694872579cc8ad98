// The flash job's Bluetooth road: updates the application firmware of an nRF52 radio over
// Bluetooth LE. It reads the DFU package first (a chosen file or a release's "-ota.zip"), asks
// the connected radio, if any, to restart into its bootloader, finds the bootloader and runs the
// legacy DFU transfer, reporting each stage as a "flash" event. It never erases: settings,
// channels and keys survive.
#pragma once

#include <chrono>
#include <memory>

#include "ble/ble_link.h"
#include "firmware/firmware.h"
#include "firmware/flash_events.h"
#include "firmware/flash_outcome.h"
#include "firmware/flash_request.h"
#include "firmware/legacy_dfu.h"
#include "firmware/manifest.h"
#include "radio/radio.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"

namespace vantrel::firmware {

struct BleDfuTiming {
    std::chrono::milliseconds restart_pause{3000};   // after the radio was asked to restart
    std::chrono::milliseconds search_limit{60'000};  // to find the bootloader
    // Before the radio is asked to restart, the scan that notes the bootloaders already there;
    // after the first new one shows, how long others may still show.
    std::chrono::milliseconds look_before{2000};
    std::chrono::milliseconds settle{2000};
    DfuTiming transfer;
};

// What the road uses of the program: the firmware folder and release server, the "flash"
// events, the managed radio (null when there is none) and the Bluetooth central with its
// clock.
struct BluetoothRoadEnv {
    const Firmware& firmware;
    EventSink sink;
    std::shared_ptr<radio::Radio> radio;
    ble::BleEnv& ble;
    BleDfuTiming timing;
};

inline constexpr std::string_view kBleDfuNote =
    "Your settings, channels and keys are kept. Reconnect from Radios.";

// The first file of the manifest whose name ends with "-ota.zip" (exactly), or null.
const ManifestFile* first_ota_zip(const BoardManifest& manifest);

// The transfer's progress as a "flash" event.
void report_dfu_progress(const EventSink& sink, const DfuProgress& progress);

// Both are borrowed for the length of the road.
runtime::Task<Result<FlashOutcome>> bluetooth_road(const BluetoothRoadEnv& parts,
                                                   const FlashRequest& request);

}  // namespace vantrel::firmware
