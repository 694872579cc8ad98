// The Nordic legacy DFU client: finds an nRF52 radio sitting in its bootloader and sends it an
// application image with its init packet through the DFU service's control point and packet
// characteristics, turning the bootloader's answers into sentences. It knows nothing of
// releases, files or events: it reports through a callback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "ble/ble_link.h"
#include "firmware/dfu.h"
#include "platform/ble_central.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::firmware {

extern const platform::BleUuid kDfuService;
extern const platform::BleUuid kDfuControlPoint;
extern const platform::BleUuid kDfuPacket;

inline constexpr std::size_t kDfuPacketBytes = 20;
inline constexpr std::size_t kDfuReceiptInterval = 10;  // packets per receipt

// The waits of a transfer. Every wait starts afresh with each notification it passes over, but
// never runs past `overall_factor` times its own limit from its start, so a stream of unrelated
// notifications can't keep the update waiting for ever.
struct DfuTiming {
    std::chrono::milliseconds connect{20'000};
    std::chrono::milliseconds start_answer{60'000};  // the bootloader erases first
    std::chrono::milliseconds init_answer{10'000};
    std::chrono::milliseconds receipt{10'000};
    std::chrono::milliseconds image_answer{30'000};
    std::chrono::milliseconds validate_answer{30'000};
    int overall_factor = 2;
};

struct DfuConnecting {};
struct DfuErasing {};
struct DfuSending {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
};
struct DfuVerifying {};
using DfuProgress = std::variant<DfuConnecting, DfuErasing, DfuSending, DfuVerifying>;
using DfuProgressFn = std::function<void(const DfuProgress&)>;

// What ties a bootloader to the radio to update.
struct DfuSearch {
    // The radio's own address, when the program reached it over Bluetooth: its bootloader
    // advertises under it or under the next one.
    std::optional<platform::BleAddress> radio_address;
    // Asks the radio to restart into its bootloader; empty when it isn't asked (it is in its
    // bootloader already). Bootloaders advertising before it is asked are other radios'.
    std::function<runtime::Task<void>()> restart;
    std::chrono::milliseconds look_before{2000};  // the scan before the radio is asked
    // After the first bootloader shows, how long others may still show and make it ambiguous.
    std::chrono::milliseconds settle{2000};
    // With neither an address nor a restart, nothing ties a bootloader to the radio: the search
    // watches until its deadline, and a second bootloader at any time stops it. Told of the
    // first one found then, with how long the search still watches.
    std::function<void(const platform::BleAddress& found, std::chrono::milliseconds left)>
        on_watching;
};

// A peripheral that advertises the DFU service or has "DFU" in its local name, seen within
// `limit`: one tied to the radio's address at once, else the one new bootloader there is. Stops
// with a sentence when several show and none can be told apart, rather than update another
// radio, and with one that names the bootloaders passed over when only those showed.
runtime::Task<Result<std::shared_ptr<platform::BlePeripheral>>> find_dfu_bootloader(
    ble::BleEnv& env, std::chrono::milliseconds limit, DfuSearch search = {});

// Connects (unless the system already has), sends the package and asks the bootloader to
// start the new image. `progress` is called on the calling task.
runtime::Task<Status> run_legacy_dfu(ble::BleEnv& env, std::shared_ptr<platform::BlePeripheral> p,
                                     const DfuPackage& package, DfuProgressFn progress,
                                     DfuTiming timing = {});

// The characteristic, or "This device isn't a DFU bootloader".
Result<platform::BleCharacteristic> require_dfu_characteristic(
    std::optional<platform::BleCharacteristic> found);

// A wait on the control point's notifications. A successful answer to Receive Firmware Image
// that a receipt wait meets after the last packet is kept here for the answer wait after it.
struct DfuStream {
    platform::BleNotificationQueue::Receiver notifications;
    std::optional<platform::BleBytes> kept_image_answer;
};

// Waits for the control point's answer to `op_code` (within `limit` of the last notification
// passed over) and reads its status.
runtime::Task<Status> await_dfu_response(runtime::Clock& clock, DfuStream& stream,
                                         std::uint8_t op_code, std::chrono::milliseconds limit,
                                         int overall_factor = DfuTiming{}.overall_factor);

// The sentence for a response's status byte; success for 1.
Status dfu_status_outcome(std::optional<std::uint8_t> status);

// The image sizes sent with Start DFU: SoftDevice 0, bootloader 0, application size, three
// 32-bit little-endian numbers.
std::array<std::uint8_t, 12> dfu_image_size_packet(std::uint32_t application_size);

}  // namespace vantrel::firmware
