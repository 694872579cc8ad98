// A change set as the equivalent command lines of the Meshtastic command-line client, for the
// user to read, copy or run elsewhere. Every word is shell-quoted; secret keys are masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/change.h"
#include "changes/destination.h"
#include "json/json_fwd.h"

namespace vantrel::changes {

// The word written in place of a private key or channel key, which only admin messages carry.
inline constexpr std::string_view kHiddenKey = "<hidden>";

// Whether the lines show secret keys masked (to read) or as they are (to copy and run, once
// the user said so).
enum class Secrets { masked, shown };

// First the joined --set line of every config and module change, then the whole lines (owner,
// channel, canned messages, ringtone, position) in change order, then "# " comment lines.
// Every line starting with "meshtastic" carries the destination option for a remote `dest`.
// Channel changes are compared with `settings`' channels, the licensed switch reads its owner.
std::vector<std::string> changes_to_cli_lines(const ChangeSet& changes,
                                              const RadioSettings& settings,
                                              std::optional<std::uint32_t> dest,
                                              Secrets secrets = Secrets::masked);

// "--set section.field value" options for one field (a list: a clearing "--set name 0" and one
// option per element); none for an object value or a field --set can't carry.
std::vector<std::string> format_set_option(std::string_view section, std::string_view field,
                                           const Json& value, Secrets secrets = Secrets::masked);

// One value as a command-line word: "0" for null, numbers as JSON text, keys as "base64:..."
// (private keys and channel keys masked unless `secrets` shows them), other texts, lists and
// objects shell-quoted.
std::string json_to_cli_value(std::string_view snake_field, const Json& value,
                              Secrets secrets = Secrets::masked);

// "longName" -> "long_name"; a capital becomes "_" and its lower case, except at the start.
std::string camel_to_snake(std::string_view name);

// The channel settings' moduleSettings.positionPrecision, of whatever kind; none when absent.
std::optional<Json> channel_precision_value(const Json& settings);

}  // namespace vantrel::changes
