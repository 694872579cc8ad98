/*
 * Reads typed members out of parsed JSON and turns a missing or unfit one into an error sentence.
 * A caller gets its root from parse_document, checks its kind with expect_object, then asks for
 * members one at a time. The readers differ in how they take null: the `optional_` ones count it
 * as absent, the others refuse it as a wrong type.
 */
#include "firmware/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_values.h"

namespace vantrel::firmware {

namespace {

using json::argument_type_error;

Error missing(std::string_view key) {
    return fail(fmt::format("missing field `{}`", key));
}

// The member, or null when it is absent or null.
const Json* present(const Json& object, std::string_view key) {
    const Json* v = json::json_member(object, key);
    return (v && !v->is_null()) ? v : nullptr;
}

template <class T>
Result<T> integer(const Json& value, std::string_view type) {
    // A whole number outside T's range, such as 3000000000 for an i32, is quoted in the error;
    // other mismatches, a string say, are told as a wrong type.
    auto read = json::read_json_integer<T>(value);
    if (read.value) return *read.value;
    if (read.fault == json::IntegerFault::out_of_range)
        return fail(fmt::format("invalid value: integer `{}`, expected {}",
                                json::json_integer_digits(value), type));
    return argument_type_error(value, type);
}

}  // namespace

Result<Json> parse_document(std::string_view text, std::size_t max_bytes, std::string_view what) {
    // Tested before parsing, so an oversized text costs no parse; one of exactly `max_bytes` is
    // still read.
    if (text.size() > max_bytes) return fail(fmt::format("{} is too large", what));
    json::ParseOptions options;
    // Bounds the nesting, which the size limit alone doesn't: a short text can still open
    // thousands of brackets.
    options.depth_limit = 64;
    return json::parse_json(text, options);
}

Status expect_object(const Json& value, std::string_view what) {
    if (!value.is_object()) return argument_type_error(value, what);
    return {};
}

Status expect_array(const Json& value, std::string_view what) {
    if (!value.is_array()) return argument_type_error(value, what);
    return {};
}

Result<std::string> required_string(const Json& object, std::string_view key) {
    const Json* v = json::json_member(object, key);
    // Only absence counts as missing here. An empty string is accepted, so a caller that needs
    // some text has to test for it.
    if (!v) return missing(key);
    if (!v->is_string()) return argument_type_error(*v, "a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    // An empty optional inside a successful result means absent or null; a wrong type is an error
    // instead.
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return argument_type_error(*v, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::int32_t> required_i32(const Json& object, std::string_view key) {
    const Json* v = json::json_member(object, key);
    if (!v) return missing(key);
    return integer<std::int32_t>(*v, "i32");
}

Result<std::optional<std::int32_t>> optional_i32(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    if (!v) return std::optional<std::int32_t>();
    const auto n = VANTREL_TRY_VALUE(integer<std::int32_t>(*v, "i32"));
    return std::optional<std::int32_t>(n);
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    if (!v) return std::optional<std::uint64_t>();
    const auto n = VANTREL_TRY_VALUE(integer<std::uint64_t>(*v, "u64"));
    return std::optional<std::uint64_t>(n);
}

Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    if (!v) return std::optional<bool>();
    if (!v->is_boolean()) return argument_type_error(*v, "a boolean");
    return std::optional<bool>(v->get<bool>());
}

Result<bool> bool_or_false(const Json& object, std::string_view key) {
    const Json* v = json::json_member(object, key);
    // Absent gives false, but null isn't a boolean and fails.
    if (!v) return false;
    if (!v->is_boolean()) return argument_type_error(*v, "a boolean");
    return v->get<bool>();
}

Result<const Json*> required_array(const Json& object, std::string_view key) {
    const Json* v = json::json_member(object, key);
    if (!v) return missing(key);
    if (!v->is_array()) return argument_type_error(*v, "a sequence");
    // Points into `object`, so the document has to outlive the pointer. The array may be empty.
    return v;
}

Result<std::vector<std::string>> string_list_or_empty(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    const Json* v = json::json_member(object, key);
    if (!v) return out;
    if (!v->is_array()) return argument_type_error(*v, "a sequence");
    for (const Json& item : *v) {
        // One item that isn't a string fails the whole list, dropping the strings gathered so far.
        if (!item.is_string()) return argument_type_error(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace vantrel::firmware
