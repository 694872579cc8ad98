// The packets' port numbers as the generated PortNum gives them, and the node number that
// addresses every node.
#pragma once

#include <cstdint>

#include "proto/records.h"

namespace vantrel::proto {

// `port` as the int32 that a packet's `portnum` field holds.
constexpr std::int32_t port_number(PortNum port) noexcept {
    return static_cast<std::int32_t>(port);
}

// The destination of a packet for every node (a channel message).
inline constexpr std::uint32_t kBroadcastNode = 0xFFFFFFFF;

}  // namespace vantrel::proto
