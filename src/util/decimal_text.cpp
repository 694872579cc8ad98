/*
 * Checks number text by hand, character by character, before trusting it. parse_plain_decimal also
 * converts what it accepted, while is_decimal_number only answers yes or no and allows exponents
 * and named values.
 */
#include "util/decimal_text.h"

#include <charconv>
#include <system_error>

#include "util/text.h"

namespace vantrel {

std::optional<double> parse_plain_decimal(std::string_view text) noexcept {
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    bool digit = false;
    bool point = false;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // Refuses "", "-" and "."; it also makes text.front() below valid, since an empty text has no
    // digit.
    if (!digit) return std::nullopt;
    // from_chars takes no "+"; the form is checked above, so it reads the whole rest.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A 1 followed by 400 zeros has the right form but ends here, as out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_decimal_number(std::string_view text) noexcept {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity") || ascii_iequals(text, "nan"))
        return true;
    std::size_t i = 0;
    std::size_t digits = 0;
    const auto digit = [&](std::size_t k) {
        return k < text.size() && text[k] >= '0' && text[k] <= '9';
    };
    while (digit(i)) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "7." and ".25" pass and ".e5" doesn't.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent needs a digit of its own: "1e" and "1e+" are refused.
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == text.size();
}

}  // namespace vantrel
