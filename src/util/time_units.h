// Lengths of time in milliseconds, for wall-clock arithmetic on stored times.
#pragma once

#include <cstdint>

namespace vantrel {

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::int64_t kDayMs = 86'400'000;

}  // namespace vantrel
