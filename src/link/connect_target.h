// Where to connect: a serial port, a TCP host or a Bluetooth LE device.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace vantrel::link {

inline constexpr std::uint16_t kDefaultTcpPort = 4403;

struct SerialTarget {
    std::string port;
    friend bool operator==(const SerialTarget&, const SerialTarget&) = default;
};
struct TcpTarget {
    std::string host;
    std::uint16_t port = kDefaultTcpPort;
    friend bool operator==(const TcpTarget&, const TcpTarget&) = default;
};
struct BleTarget {
    std::string id;    // as the scan reported it
    std::string name;  // the advertised name; not used for connecting
    friend bool operator==(const BleTarget&, const BleTarget&) = default;
};

using ConnectTarget = std::variant<SerialTarget, TcpTarget, BleTarget>;

// Reads a target the way the connect command receives it: a text field that is absent or no
// string reads as empty text, a TCP port that is absent or no non-negative integer as 4403.
// An unknown kind is refused, and so is a TCP port above 65535.
Result<ConnectTarget> connect_target_from_json(const nlohmann::json& value);

}  // namespace vantrel::link
