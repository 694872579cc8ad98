// The Bluetooth LE central role: adapters, scanning, peripherals and their GATT
// characteristics. linux/ implements it over BlueZ; fake/ holds scripted peripherals.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "util/result.h"

namespace vantrel::platform {

using BleBytes = std::vector<std::uint8_t>;

// A 48-bit device address, in written order.
struct BleAddress {
    std::array<std::uint8_t, 6> bytes{};
    // Six upper-case two-digit bytes separated by colons: "0A:1B:2C:3D:4E:5F".
    std::string text() const;
    static std::optional<BleAddress> parse(std::string_view text);  // either case
    friend bool operator==(const BleAddress&, const BleAddress&) = default;
};

// A 128-bit UUID.
struct BleUuid {
    std::array<std::uint8_t, 16> bytes{};
    std::string text() const;  // lower-case standard form
    // The standard 36-character form, either case; nothing otherwise.
    static std::optional<BleUuid> parse(std::string_view text);
    friend bool operator==(const BleUuid&, const BleUuid&) = default;
};

// GATT characteristic property bits.
inline constexpr std::uint8_t kBleRead = 0x02;
inline constexpr std::uint8_t kBleWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kBleWrite = 0x08;
inline constexpr std::uint8_t kBleNotify = 0x10;
inline constexpr std::uint8_t kBleIndicate = 0x20;

struct BleCharacteristic {
    BleUuid uuid;
    std::uint8_t properties = 0;
    friend bool operator==(const BleCharacteristic&, const BleCharacteristic&) = default;
};

struct BlePeripheralProperties {
    std::optional<std::string> local_name;
    std::optional<std::string> advertisement_name;
    std::optional<std::int16_t> rssi;  // dBm, as last reported
    std::vector<BleUuid> services;     // advertised service UUIDs
};

struct BleNotification {
    BleUuid characteristic;
    BleBytes value;
};
using BleNotificationQueue = runtime::UnboundedQueue<BleNotification>;

// What an adapter reports while it runs: a peripheral seen for the first time in this run, news
// of one already seen (a new name, services or signal strength), or anything else.
enum class BleAdapterEventKind { discovered, updated, other };
struct BleAdapterEvent {
    BleAdapterEventKind kind = BleAdapterEventKind::other;
    BleAddress id;
};
using BleAdapterEventQueue = runtime::UnboundedQueue<BleAdapterEvent>;

// What a scan reports: with services named, only peripherals advertising one of them.
struct BleScanFilter {
    std::vector<BleUuid> services;
};

class BlePeripheral {
  public:
    virtual ~BlePeripheral() = default;
    virtual BleAddress address() const = 0;
    // Nothing when the platform knows no properties for it.
    virtual runtime::Task<Result<std::optional<BlePeripheralProperties>>> properties() = 0;
    virtual runtime::Task<Result<bool>> is_connected() = 0;
    virtual runtime::Task<Status> connect() = 0;
    // Afterwards characteristics() lists every characteristic of every service.
    virtual runtime::Task<Status> discover_services() = 0;
    virtual std::vector<BleCharacteristic> characteristics() const = 0;
    virtual runtime::Task<Status> subscribe(const BleCharacteristic& c) = 0;
    // Every notification of every subscribed characteristic, in arrival order; it may end.
    virtual runtime::Task<Result<BleNotificationQueue::Receiver>> notifications() = 0;
    virtual runtime::Task<Result<BleBytes>> read(const BleCharacteristic& c) = 0;
    virtual runtime::Task<Status> write_with_response(const BleCharacteristic& c,
                                                      BleBytes value) = 0;
    // Completes once the bytes are handed to the radio's controller; the peripheral confirms
    // nothing.
    virtual runtime::Task<Status> write_without_response(const BleCharacteristic& c,
                                                         BleBytes value) = 0;
    virtual runtime::Task<Status> disconnect() = 0;
};

class BleAdapter {
  public:
    virtual ~BleAdapter() = default;
    // Every peripheral seen during this run, also by scans that have stopped since.
    virtual runtime::Task<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() = 0;
    virtual runtime::Task<Status> start_scan(BleScanFilter filter) = 0;
    virtual runtime::Task<Status> stop_scan() = 0;
    // The adapter's events from now on, until the receiver is dropped.
    virtual runtime::Task<Result<BleAdapterEventQueue::Receiver>> events() = 0;
    // The peripheral an event named; a failure when the adapter knows no such peripheral.
    virtual runtime::Task<Result<std::shared_ptr<BlePeripheral>>> peripheral(BleAddress id) = 0;
};

class BleCentral {
  public:
    virtual ~BleCentral() = default;
    virtual runtime::Task<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() = 0;
};

// The system's central over BlueZ (D-Bus). Creating it does no D-Bus work: a missing system
// bus or BlueZ service shows as the error of the first call.
std::shared_ptr<BleCentral> make_bluez_central();

}  // namespace vantrel::platform
