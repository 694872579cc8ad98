// The stored script records and their JSON form: one ScriptDef per script with its Perms, and
// the list that the script vault holds as compact JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::json {
class JsonWriter;
}

namespace vantrel::script {

struct Perms {
    bool settings = false;  // may change settings
    bool danger = false;    // may restart, reset or remove
    friend bool operator==(const Perms&, const Perms&) = default;
};

inline constexpr std::uint32_t kDefaultSendIntervalSecs = 30;
inline constexpr std::uint32_t kMinSendIntervalSecs = 5;
inline constexpr std::uint32_t kMaxSendIntervalSecs = 3600;

struct ScriptDef {
    std::string id;
    std::string name;
    std::string source;
    bool enabled = false;
    std::optional<bool> background;  // none counts as false
    Perms perms;
    std::uint32_t send_interval_secs = kDefaultSendIntervalSecs;
    std::int64_t updated = 0;  // milliseconds since the Unix epoch
    friend bool operator==(const ScriptDef&, const ScriptDef&) = default;
};

// Strict about types, lenient about unknown keys; an object or the array of the fields in
// order. The error is the reader's text ("missing field `danger`", "invalid type: null,
// expected a boolean", ...).
Result<Perms> perms_from_json(const Json& value);
Result<ScriptDef> script_def_from_json(const Json& value);
Result<std::vector<ScriptDef>> script_defs_from_json(const Json& value);
// The vault's text: one JSON array, white space allowed around it; repeated keys are refused.
Result<std::vector<ScriptDef>> script_defs_from_text(std::string_view text);

// Compact, all eight keys in their order, "background" null when unset.
void write_script_def(json::JsonWriter& w, const ScriptDef& def);
std::string script_def_to_text(const ScriptDef& def);
std::string script_defs_to_text(const std::vector<ScriptDef>& defs);

// The send interval a stored record keeps: 5 to 3600 seconds.
std::uint32_t bounded_send_interval(std::uint32_t secs);
// "s" and the eight lower-case hex digits of a random number.
std::string script_id_text(std::uint32_t random);

}  // namespace vantrel::script
