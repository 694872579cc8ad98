// Shared helpers over the JSON value tree: the value builders, deep copies, setting names in
// snake case turned into JSON keys, base64 of byte strings, and the capped text parser.
//
// The tree is nlohmann's `json`: its objects keep their keys in ascending byte order, which is
// the key order of every object the program sends to the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vantrel::json {

using Json = nlohmann::json;

// Deepest nesting accepted where text becomes a tree.
inline constexpr std::size_t kMaxJsonDepth = 128;

// --- value builders: put one value under `key` of `object` (an object, or null which becomes
// one), replacing an earlier value of that key ---

void json_map_put_u32(Json& object, std::string_view key, std::uint32_t value);
void json_map_put_i32(Json& object, std::string_view key, std::int32_t value);
// The float widened exactly to 64 bits; null when not finite.
void json_map_put_f32(Json& object, std::string_view key, float value);
void json_map_put_string(Json& object, std::string_view key, std::string_view value);
void json_map_put_bool(Json& object, std::string_view key, bool value);
// "snr": null when absent or not finite.
void json_map_put_snr(Json& object, std::optional<float> snr);
// A signal strength under the caller's key ("rssi", "port"): null when absent.
void json_map_put_rssi(Json& object, std::string_view key, std::optional<std::int32_t> rssi);

// A deep copy rebuilt member by member; iterative, so nesting depth costs no stack.
Json copy_json_value(const Json& value);

// "use_12h_clock" -> "use12hClock": underscores dropped (a run counts as one), the character
// after them upper-cased by the full Unicode mapping, everything else copied unchanged.
std::string snake_to_camel(std::string_view name);

// Replaces one member of an object by its setting name: the value goes under the name's
// camelCase form, and a member under the name as given (a snake_case spelling) is removed, so
// the object never holds one field under two names. A target that is not an object fails and
// is left unchanged.
Status json_object_set(Json& target, std::string_view name, Json value);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Parses JSON text into a tree, refusing nesting deeper than kMaxJsonDepth.
Result<Json> parse_json_text(std::string_view text);

}  // namespace vantrel::json
