// The views of the radio's settings that the command-line options share: a configuration
// section as protobuf JSON, the eight channel slots, a numeric option and the owner change.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "changes/change.h"
#include "cli/options.h"
#include "json/json_fwd.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::cli {

inline constexpr std::size_t kChannelSlots = 8;

// The section (snake_case, "lora") of the first record that has it; {} when none has.
Json config_section_json(std::span<const proto::Config> configs, std::string_view section);

// Slot i at position i for 0..7: {"index", "role", "settings"}, "DISABLED" and {} filled in.
Json channel_slots_json(std::span<const proto::Channel> channels);
// Whether a slot not "DISABLED" has that name ("settings"."name", "" when missing).
bool channel_name_in_use(const Json& slots, std::string_view name);
// The first "DISABLED" slot other than index 0.
std::optional<std::size_t> first_free_channel_slot(const Json& slots);

// The option's value as a finite number; none when absent, "--{} needs a number" otherwise.
Result<std::optional<double>> option_number(const OptionMap& options, std::string_view name);
// The same within -limit..limit degrees: "--{} must be between -{} and {} degrees".
Result<std::optional<double>> option_degrees(const OptionMap& options, std::string_view name,
                                             double limit);

changes::OwnerChange owner_change(std::string field, Json value);

}  // namespace vantrel::cli
