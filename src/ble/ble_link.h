// The Bluetooth LE link: the radio's GATT service carries one ToRadio or FromRadio message per
// characteristic value, without stream framing. The link gives its owner the same LinkHandle
// and LinkItems as the serial and TCP links.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/link_item.h"
#include "platform/ble_central.h"
#include "runtime/async_lock.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::ble {

// The Meshtastic GATT service and its characteristics.
extern const platform::BleUuid kMeshtasticService;
extern const platform::BleUuid kToRadio;
extern const platform::BleUuid kFromRadio;
extern const platform::BleUuid kFromRadioReady;
extern const platform::BleUuid kLogRecord;

// The waits of the link, on the environment's clock.
struct BleTiming {
    std::chrono::milliseconds connect_limit{20000};  // one connect attempt
    std::chrono::milliseconds look_interval{500};    // between looks for the radio while scanning
    int looks = 16;
    std::chrono::milliseconds reader_idle_wait{2000};  // the reader reads at least this often
};

// The cell of the first adapter: filled by the first successful lookup, then kept. One
// lookup runs at a time; a failed lookup leaves it empty for the next caller.
struct AdapterCell {
    std::mutex mutex;  // guards `adapter` only; never held across a wait
    std::shared_ptr<platform::BleAdapter> adapter;
    runtime::AsyncLock lookup;
};

// What the Bluetooth LE work of one process shares: the central, the clock, the waits and the
// adapter cell.
struct BleEnv {
    std::shared_ptr<platform::BleCentral> central;
    std::shared_ptr<runtime::Clock> clock;
    BleTiming timing;
    AdapterCell adapter;
};

// The real one: BlueZ and the shared runtime's clock.
BleEnv& shared_ble_env();

runtime::Task<Result<std::shared_ptr<platform::BleAdapter>>> ble_first_adapter(BleEnv& env);

// One connect attempt within `limit`. It runs as a task of its own, because the platform's
// connect may not end when cancelled: nothing when the limit came first (the attempt is then
// aborted and the peripheral asked to drop a connection it might still complete), else the
// platform's outcome.
runtime::Task<std::optional<Status>> ble_connect_within(BleEnv& env,
                                                        std::shared_ptr<platform::BlePeripheral> p,
                                                        std::chrono::milliseconds limit);

// The first characteristic with `uuid` among those service discovery found.
std::optional<platform::BleCharacteristic> find_characteristic(const platform::BlePeripheral& p,
                                                               const platform::BleUuid& uuid);

// Finds the radio by its id ("0A:1B:2C:3D:4E:5F", compared exactly), connects, subscribes and
// starts the link's tasks on the calling coroutine's executor.
runtime::Task<Result<link::LinkHandle>> ble_connect(BleEnv& env, std::string id);

}  // namespace vantrel::ble
