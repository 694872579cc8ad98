// Float text from one digit source (shortest round-trip digits of std::to_chars), laid out
// by explicit rules, because the places that print floats differ in where they switch
// between plain and exponent form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// Shortest round-trip decimal digits of a finite value: value = 0.DIGITS x 10^(point),
// i.e. `point` is the position of the decimal point relative to the first digit.
// Zero gives digits "0" and point 1.
struct DecimalDigits {
    std::string digits;  // no leading or trailing zeros (except the lone "0")
    int point = 0;
    bool negative = false;
};

DecimalDigits shortest_digits(double value);
DecimalDigits shortest_digits(float value);

struct FloatLayout {
    // Plain form when the scientific exponent e (value = d.ddd x 10^e) lies in [min, max].
    int plain_min_exp = -6;
    int plain_max_exp = 20;
    bool exp_plus_sign = true;      // "1e+21" rather than "1e21"
    bool whole_point_zero = false;  // "3.0" rather than "3" in plain form
};

// Lays out finite digits; non-finite values are the caller's business.
std::string layout_digits(const DecimalDigits& d, const FloatLayout& layout);

// The same without allocating: lays out the shortest digits of a finite value into `buf` and
// returns the length. The layout's plain range must lie within -24..40.
inline constexpr std::size_t kFloatTextMax = 64;
std::size_t format_shortest(char (&buf)[kFloatTextMax], double value, const FloatLayout& layout);
std::size_t format_shortest(char (&buf)[kFloatTextMax], float value, const FloatLayout& layout);

// Whether a well-formed decimal literal (an optional sign, digits with an optional point, an
// optional exponent) lies below 1 in magnitude, judged by its digits and exponent alone: tells
// underflow from overflow when a conversion reports the value out of range.
bool decimal_below_one(std::string_view literal) noexcept;

// The layout of JavaScript's Number.prototype.toString (plain for exponents -6..20).
inline constexpr FloatLayout kJsLayout{-6, 20, true, false};

}  // namespace vantrel
