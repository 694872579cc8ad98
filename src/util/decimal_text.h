// Strict reading of decimal numbers: the plain form GPS sentences and map bounds write, and the
// float text form with exponents and the named values.
#pragma once

#include <optional>
#include <string_view>

namespace vantrel {

// A plain decimal number filling the whole text: an optional "+" or "-", then digits with at
// most one point and at least one digit ("12", "-0.5", "7.", ".25"). No white space, exponent,
// "inf" or "nan"; a value past the range of a double is none too.
std::optional<double> parse_plain_decimal(std::string_view text) noexcept;

// Whether the whole text reads as a number in the float text form: an optional sign, then
// digits with an optional point (a digit on at least one side) and exponent, or inf, infinity
// or nan in any letter case.
bool is_decimal_number(std::string_view text) noexcept;

}  // namespace vantrel
