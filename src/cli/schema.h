// The settings schema as command lines see it: dotted setting paths ("lora.region",
// "mqtt.map_report_settings.publish_interval_secs", "module_settings.position_precision" in a
// channel) looked up in the generated tables of our protocol schema, and value texts ("US",
// "true", "5", "base64:AQ==") read into the protobuf JSON that changes carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "changes/value_range.h"
#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::cli {

// What the last field of a path holds.
enum class FieldKind : std::uint8_t { Bool, Integer, Float, Text, Bytes, Enum, Group };

// An enumeration's (name, number) pairs in declaration order.
using EnumValues = std::vector<std::pair<std::string, std::int32_t>>;

struct SettingField {
    std::string kind;               // "config", "module" or "channel"
    std::string section;            // "lora", "mqtt"; "channel" for a channel's settings
    std::vector<std::string> path;  // snake_case pieces after the section; never empty
    FieldKind value_kind = FieldKind::Text;
    EnumValues enum_values;  // FieldKind::Enum
    std::string group_type;  // FieldKind::Group: the schema path of the message
    bool is_list = false;
    // position.position_flags and network.enabled_protocols: the flag enumeration.
    std::optional<EnumValues> flags;
    // Number fields: the values the field may take.
    std::optional<changes::ValueRange> range;

    // "lora.region", "channel.module_settings.is_muted".
    std::string display_path() const;
};

// What a value text reads as by itself.
struct CliBytes {
    std::vector<std::uint8_t> bytes;
};
using CliValue = std::variant<CliBytes, bool, std::int64_t, double, std::string>;

// "Bool(true)", "Int(5)", "Float(1.5)", "Str(x)", "Bytes(3 bytes)".
std::string cli_value_rendering(const CliValue& value);

// A dotted name's pieces as typed; empty pieces kept ("a..b" gives "a", "", "b").
std::vector<std::string> split_dots(std::string_view text);
// The pieces of a path, each turned into snake_case; empty pieces kept.
std::vector<std::string> split_setting_path(std::string_view path);

// A path in the configuration ("lora.region") or the module configuration ("mqtt.enabled").
std::optional<SettingField> find_setting(std::string_view path);
// A path inside a channel's settings ("psk", "module_settings.position_precision").
std::optional<SettingField> find_channel_setting(std::string_view path);
// "lora.use_preset", "lora.modem_preset", ...: every field of a section in declaration order;
// empty for an unknown section. The section is taken as given (snake_case).
std::vector<std::string> section_field_names(std::string_view section);

// Empty text and "0x..." and "base64:..." that decode: bytes; t/true/yes, f/false/no in any
// case: a boolean; a signed 64-bit decimal: an integer; a decimal floating-point number:
// a float; anything else the text itself. Never fails.
CliValue read_cli_value(std::string_view text);

// The protobuf JSON value of `text` for `field`, or the sentence that says why it doesn't fit.
Result<Json> parse_setting_value(const SettingField& field, std::string_view text);

// A channel key: "none", "default", "random", "simpleN", "0x...", "base64:...", or any other
// text as its UTF-8 bytes.
Result<std::vector<std::uint8_t>> parse_psk(std::string_view text);

// The names of the flags, in declaration order, that share a bit with `value`.
std::vector<std::string> set_flag_names(const std::optional<EnumValues>& flags,
                                        std::uint64_t value);

}  // namespace vantrel::cli
