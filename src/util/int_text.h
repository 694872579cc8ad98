// Strict integer text: an optional sign, then decimal digits only; the first fault met reading
// left to right decides the error text.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace vantrel {

inline constexpr const char* kIntEmpty = "cannot parse integer from empty string";
inline constexpr const char* kIntInvalidDigit = "invalid digit found in string";
inline constexpr const char* kIntTooLarge = "number too large to fit in target type";
inline constexpr const char* kIntTooSmall = "number too small to fit in target type";

// Unsigned: one optional leading "+"; "-" counts as an invalid digit.
Result<std::uint32_t> parse_u32(std::string_view text);
Result<std::uint64_t> parse_u64(std::string_view text);
Result<std::uint16_t> parse_u16(std::string_view text);
Result<std::uint8_t> parse_u8(std::string_view text);
// Signed: one optional leading "+" or "-".
Result<std::int32_t> parse_i32(std::string_view text);
Result<std::int64_t> parse_i64(std::string_view text);

}  // namespace vantrel
