// Shared helpers over the JSON value tree: deep copies, setting names in
// snake case turned into JSON keys, and the description of a value in a reader's type error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::json {

// A deep copy rebuilt member by member; iterative, so nesting depth costs no stack.
Json copy_json_value(const Json& value);

// Deep equality of kinds and values: unlike nlohmann's ==, an integer never equals a float
// (1 and 1.0 differ); signed and unsigned integers compare by value.
bool json_strictly_equal(const Json& a, const Json& b);

// "use_12h_clock" -> "use12hClock": underscores dropped (a run counts as one), the character
// after them upper-cased by the full Unicode mapping, everything else copied unchanged.
std::string snake_to_camel(std::string_view name);

// The text with its first character upper-cased by the full Unicode mapping (which may give
// more than one character); the rest unchanged, an empty text stays empty.
std::string capitalize_first(std::string_view text);

// Replaces one member of an object by its setting name: the value goes under the name's
// camelCase form, and a member under the name as given (a snake_case spelling) is removed, so
// the object never holds one field under two names. A target that is not an object fails and
// is left unchanged.
Status json_object_set(Json& target, std::string_view name, Json value);

// How a reader's type error names the value it refused, in "invalid type: {value}, expected
// {what}": null as `null_text`, "boolean `true`", "integer `-3`", "floating point `1.0`" (the
// shortest digits that read back, ".0" after a whole number, an exponent only from 1e22 on
// and below 1e-7, so 1e308 stays short), "string " and the text as quoted_one_line shows it,
// "sequence", "map".
struct ValueDescription {
    std::string_view null_text = "null";
    // A longer string is cut there (never inside a UTF-8 sequence) and shown ending in "…".
    std::size_t max_string_bytes = static_cast<std::size_t>(-1);
};
std::string describe_json_value(const Json& value, const ValueDescription& how = {});

// Zeroes the characters of every string value in the tree, nested ones included, over each
// string's whole capacity, for trees that may hold a passphrase; the tree keeps its shape.
void wipe_strings(Json& tree) noexcept;

}  // namespace vantrel::json
