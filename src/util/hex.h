// The one reader of hexadecimal integer text.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vantrel {

// The value of one hexadecimal digit of either case; nothing for any other character.
std::optional<std::uint8_t> hex_digit_value(char c) noexcept;

// Hexadecimal digits of either case and nothing else (no sign, no "0x"), at least one, as a
// number no larger than `max`; nothing otherwise.
std::optional<std::uint64_t> parse_hex_digits(
    std::string_view digits,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) noexcept;

}  // namespace vantrel
