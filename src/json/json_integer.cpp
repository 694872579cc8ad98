/*
 * Reads integers and members out of a value tree. A number is fetched in the 64-bit form the tree
 * stores it in, compared with the limits of the wanted type, and only then narrowed. The result
 * carries either the value or the fault.
 */
#include "json/json_integer.h"

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace vantrel::json {

template <class T>
JsonInteger<T> read_json_integer(const Json& value) {
    if (!value.is_number_integer()) return {std::nullopt, IntegerFault::not_integer};
    // is_number_integer also holds for unsigned numbers, so this test picks the stored form.
    // Fetched as signed, 18446744073709551615 would come out as -1.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return {std::nullopt, IntegerFault::out_of_range};
        return {static_cast<T>(n)};
    }
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested first because the cast turns -1 into 18446744073709551615, which
        // would pass for std::uint64_t.
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
            return {std::nullopt, IntegerFault::out_of_range};
    } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return {std::nullopt, IntegerFault::out_of_range};
    }
    return {static_cast<T>(n)};
}

// The template's body is visible in this file alone, so a type must be instantiated here before
// other files can link against it.
template JsonInteger<std::uint8_t> read_json_integer<std::uint8_t>(const Json&);
template JsonInteger<std::uint16_t> read_json_integer<std::uint16_t>(const Json&);
template JsonInteger<std::uint32_t> read_json_integer<std::uint32_t>(const Json&);
template JsonInteger<std::uint64_t> read_json_integer<std::uint64_t>(const Json&);
template JsonInteger<std::int8_t> read_json_integer<std::int8_t>(const Json&);
template JsonInteger<std::int16_t> read_json_integer<std::int16_t>(const Json&);
template JsonInteger<std::int32_t> read_json_integer<std::int32_t>(const Json&);
template JsonInteger<std::int64_t> read_json_integer<std::int64_t>(const Json&);

std::string json_integer_digits(const Json& value) {
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return {};
}

const Json* json_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    // The pointer leads into `value` itself and lasts no longer than that member does.
    return it == value.end() ? nullptr : &*it;
}

}  // namespace vantrel::json
