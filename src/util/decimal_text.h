// Strict reading of plain decimal numbers, as GPS sentences and map bounds write them.
#pragma once

#include <optional>
#include <string_view>

namespace vantrel {

// A plain decimal number filling the whole text: an optional "+" or "-", then digits with at
// most one point and at least one digit ("12", "-0.5", "7.", ".25"). No white space, exponent,
// "inf" or "nan"; a value past the range of a double is none too.
std::optional<double> parse_plain_decimal(std::string_view text) noexcept;

}  // namespace vantrel
