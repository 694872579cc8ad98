// What a flash reaches: its durations and its neighbours (the discovery, the radio, the probe,
// the adapter listing, serial ports, the blocking pool), each replaceable by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "discovery/serial_probe.h"
#include "firmware/esp_loader.h"
#include "firmware/firmware.h"
#include "firmware/uf2_road.h"
#include "platform/flash_port.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"

namespace vantrel::radio {
struct Radio;
}
namespace vantrel::ble {
struct BleEnv;
}

namespace vantrel::firmware {

using namespace std::chrono_literals;

// The durations of a flash, at their documented values.
struct FlashTiming {
    runtime::Duration backup_probe_limit = 25s;
    runtime::Duration busy_retry_pause = 2s;
    int busy_retries = 3;
    runtime::Duration return_limit = 60s;
    // Download mode: the port search after a failed attempt, and the manual stage.
    runtime::Duration attempt_search_limit = 5s;
    runtime::Duration manual_search_limit = 3s;
    runtime::Duration manual_limit = 120s;
    runtime::Duration manual_pause = 1s;
    // A discovery probe still on the port when the flash begins is waited for (a radio in
    // download mode never answers one, so it runs its whole 4 s); a port in use is tried again
    // for as long, without counting as a failed attempt.
    runtime::Duration busy_limit = 8s;
    runtime::Duration busy_pause = 250ms;
    // The wait for the radio to return.
    runtime::Duration search_pause = 400ms;
    runtime::Duration startup_pause = 2s;
    runtime::Duration return_probe_limit = 8s;
};

// The neighbours a flash reaches, each replaceable by the tests.
struct FlashEnv {
    EventSink sink;
    std::shared_ptr<runtime::Clock> clock;
    std::shared_ptr<const Firmware> firmware;
    std::shared_ptr<discovery::Discovery> discovery;
    std::shared_ptr<radio::Radio> radio;  // null: the program has no radio state
    std::optional<std::filesystem::path> backups_folder;
    FlashTiming timing;
    EspLoaderTiming loader;
    // A short exchange of its own with the radio on a serial port (`probe_radio` on `clock`).
    std::function<runtime::Task<discovery::ProbeOutcome>(discovery::ProbeRequest)> probe;
    // The USB serial adapters plugged in now (blocking).
    std::function<std::vector<discovery::PortEntry>()> list_adapters;
    // Opens a serial port for the flasher at 115200 baud with a 3 s time-out (blocking).
    std::function<platform::OpenedFlashPort(const std::string& port)> open_port;
    // Runs blocking work off the runtime's threads; the shared blocking pool by default.
    std::function<runtime::Task<void>(std::function<void()>)> run_blocking;
    // The UF2 road's drives, mounter and reset touch; its sink, states, probe, adapter listing
    // and the wait for the radio are taken from this environment. None: no UF2 road.
    std::optional<Uf2RoadEnv> uf2;
    // The Bluetooth update's central; null: no Bluetooth road.
    ble::BleEnv* ble = nullptr;
};

// The machine's own probe, adapter listing, serial ports, blocking pool, UF2 drives and
// Bluetooth central; the caller fills in
// the sink, the clock, the states and the backups folder.
FlashEnv system_flash_env();

}  // namespace vantrel::firmware
