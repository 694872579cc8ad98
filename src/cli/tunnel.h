// --tunnel: IPv4 over the mesh through a TUN device. Packets the computer sends into the
// tunnel's subnet go to the node whose number ends in the address's last two bytes (x.y.255.255
// to every node); packets nodes send on the tunnel's port come out of the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/executor.h"

namespace vantrel::cli {

// The node an IPv4 packet from the tunnel's device goes to: the one whose number ends in the
// destination address's last two bytes, every node for x.y.255.255; none for an address outside
// the tunnel's subnet (the first two bytes of `own_address`) or a node not in `nodes`.
std::optional<std::uint32_t> tunnel_destination(std::span<const std::uint8_t> packet,
                                                std::array<std::uint8_t, 4> own_address,
                                                const std::vector<std::uint32_t>& nodes);
// The tunnel itself, as `address`/16 on a TUN device, until the connection or the device ends
// or the command is dropped.
runtime::Task<Status> run_tunnel(const CliContext& context, const CliState& state,
                                 std::string address);

// "{subnet}.{bits 8-15}.{bits 0-7}" of the own node number.
std::string tunnel_address(std::string_view subnet, std::uint32_t own_num);

}  // namespace vantrel::cli
