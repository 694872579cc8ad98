// The executor's device actions (restarts, resets, update mode), remote GPIO, the IP tunnel,
// and listening and replying, with the texts they print.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/executor.h"
#include "proto/codec.h"

namespace vantrel::cli {

// --reboot-ota, then the restart table in its order (whatever the order given).
runtime::Task<Status> restarts_family(const CliContext& context, const OptionMap& options,
                                      CliState& state);
// --gpio-wrb, --gpio-rd, --gpio-watch, in this order.
runtime::Task<Status> gpio_family(const CliContext& context, const OptionMap& options,
                                  CliState& state);
// --tunnel with --subnet.
runtime::Task<Status> tunnel_family(const CliContext& context, const OptionMap& options,
                                    CliState& state);
// --listen and --reply.
runtime::Task<Status> listen_family(const CliContext& context, const OptionMap& options,
                                    CliState& state);

struct GpioPins {
    std::uint64_t mask = 0;
    std::uint64_t value = 0;
};
// The --gpio-wrb occurrences (pin, 0 or 1) as one mask and value; levels combine by OR.
Result<GpioPins> parse_gpio_write_pairs(const std::vector<std::vector<std::string>>& occurrences);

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

// Whole values with one decimal place (6.0); others in their shortest form (6.25).
std::string format_snr(float snr);
// One received packet as --listen prints it.
std::string packet_line(const proto::ZoziPacket& packet);
// What --reply answers a text with.
std::string reply_text(std::string_view text, float snr, std::uint32_t hop_limit);

}  // namespace vantrel::cli
