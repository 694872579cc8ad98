// The executor's device actions (restarts, resets, update mode), remote GPIO, the IP tunnel's
// option, and listening and replying, with the texts they print.
#pragma once

#include <cstdint>
#include <optional>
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

// Whole values with one decimal place (6.0); others in their shortest form (6.25).
std::string format_snr(float snr);
// One received packet as --listen prints it.
std::string packet_line(const proto::ZoziPacket& packet);
// What --reply answers a text with.
std::string reply_text(std::string_view text, float snr, std::uint32_t hop_limit);

}  // namespace vantrel::cli
