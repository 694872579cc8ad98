// The Bluetooth LE scan: the Meshtastic radios the adapter knows, strongest signal first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ble/ble_link.h"

namespace vantrel::ble {

inline constexpr std::uint64_t kDefaultBleScanSeconds = 6;

struct BleDevice {
    std::string id;    // "0A:1B:2C:3D:4E:5F"
    std::string name;  // never empty
    std::optional<std::int16_t> rssi;
    friend bool operator==(const BleDevice&, const BleDevice&) = default;
};

// Scans for `seconds` (6 when absent), then lists the radios among the known peripherals.
runtime::Task<Result<std::vector<BleDevice>>> scan_ble(BleEnv& env,
                                                       std::optional<std::uint64_t> seconds);

nlohmann::json ble_devices_json(const std::vector<BleDevice>& devices);

}  // namespace vantrel::ble
