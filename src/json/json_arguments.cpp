/*
 * Builds the error texts for arguments that have the wrong type, range or name, and reads integers
 * with those errors attached. read_integer_argument leaves the conversion to read_json_integer and
 * only chooses which text a failure gets; the other functions just put texts together and keep no
 * state.
 */
#include "json/json_arguments.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "json/json_integer.h"
#include "json/json_values.h"
#include "util/text.h"

namespace vantrel::json {

std::string describe_argument(const Json& value) {
    return describe_json_value(value, {.max_string_bytes = 64});
}

std::string keyed_argument_text(std::string_view key, std::string_view message) {
    return std::string(message) + " (key `" + std::string(key) + "`)";
}

Error argument_type_error(const Json& value, std::string_view expected) {
    return fail("invalid type: " + describe_argument(value) + ", expected " +
                std::string(expected));
}

Error unknown_variant_error(std::string_view name, std::string_view expected) {
    return fail("unknown variant `" + one_line(name, 64) + "`, expected " + std::string(expected));
}

template <class T>
Result<T> read_integer_argument(const Json& value, std::string_view expected) {
    // An integer too big or small for T is reported by its digits, so 300 read as std::uint8_t
    // names `300`. Every other failure is described as a wrong type.
    const auto read = read_json_integer<T>(value);
    if (read.value) return *read.value;
    if (read.fault == IntegerFault::out_of_range)
        return fail("invalid value: integer `" + json_integer_digits(value) + "`, expected " +
                    std::string(expected));
    return argument_type_error(value, expected);
}

// The template's body is visible only in this source file, so other files can link only against
// the types instantiated here. A new integer type needs its own line.
template Result<std::uint8_t> read_integer_argument<std::uint8_t>(const Json&, std::string_view);
template Result<std::uint16_t> read_integer_argument<std::uint16_t>(const Json&, std::string_view);
template Result<std::uint32_t> read_integer_argument<std::uint32_t>(const Json&, std::string_view);
template Result<std::uint64_t> read_integer_argument<std::uint64_t>(const Json&, std::string_view);
template Result<std::int8_t> read_integer_argument<std::int8_t>(const Json&, std::string_view);
template Result<std::int16_t> read_integer_argument<std::int16_t>(const Json&, std::string_view);
template Result<std::int32_t> read_integer_argument<std::int32_t>(const Json&, std::string_view);
template Result<std::int64_t> read_integer_argument<std::int64_t>(const Json&, std::string_view);

}  // namespace vantrel::json
