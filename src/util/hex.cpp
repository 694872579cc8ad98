/*
 * Turns hexadecimal text into numbers digit by digit, refusing a value past the bound before it is
 * computed.
 */
#include "util/hex.h"

namespace vantrel {

std::optional<std::uint8_t> hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<std::uint64_t> parse_hex_digits(std::string_view digits, std::uint64_t max) noexcept {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = hex_digit_value(c);
        if (!digit) return std::nullopt;
        const std::uint64_t d = *digit;
        // Testing d > max first keeps max - d from wrapping; the division then bounds value * 16 +
        // d. With max 0xFF, value 15 and d 15 pass (240 / 16 = 15), but 255 fails with another
        // digit.
        if (d > max || value > (max - d) / 16) return std::nullopt;
        value = value * 16 + d;
    }
    return value;
}

}  // namespace vantrel
