// Texts of settings values that several diagnostic reports show: schema value names within the
// range a report knows, and floats written plainly.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "proto/tables.h"
#include "util/float_text.h"

namespace vantrel::diagnostics {

// The last region code and modem preset the reports name; a larger number is one this build
// doesn't know.
inline constexpr std::int32_t kLastRegion = 37;
inline constexpr std::int32_t kLastPreset = 16;

// The schema name of `number` when it lies in 0..last; empty otherwise.
template <class E>
std::string enum_name_up_to(std::int32_t number, std::int32_t last) {
    if (number < 0 || number > last) return "";
    return std::string(proto::enum_info_of<E>().name_of(number).value_or(""));
}

// The shortest decimal text that reads back as the same float, never with an exponent and
// without a fraction when whole; "0" for -0 too, so that it never differs from 0 in a
// comparison.
inline std::string plain_float_text(float value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
    if (value == 0) return "0";
    return layout_digits(shortest_digits(value), FloatLayout{-64, 64, true, false});
}

}  // namespace vantrel::diagnostics
