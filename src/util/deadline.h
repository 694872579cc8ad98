// A deadline a whole number of seconds after a time point, or nothing when it cannot be
// represented; and the bounded deadline of a scan, whose duration comes from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantrel {

template <class TimePoint>
std::optional<TimePoint> deadline_after_seconds(TimePoint now, std::uint64_t seconds) {
    using Dur = typename TimePoint::duration;
    using Rep = typename Dur::rep;
    constexpr auto per_second = std::chrono::duration_cast<Dur>(std::chrono::seconds(1)).count();
    const Rep room = TimePoint::max().time_since_epoch().count() - now.time_since_epoch().count();
    if (seconds > static_cast<std::uint64_t>(room / per_second)) return std::nullopt;
    return now + Dur(static_cast<Rep>(seconds) * per_second);
}

// The longest scan the scanning commands run; the page asks for a few seconds.
inline constexpr std::uint64_t kMaxScanSeconds = 60;

// The end of a scan of `seconds`, or nothing above kMaxScanSeconds.
template <class TimePoint>
std::optional<TimePoint> scan_deadline(TimePoint now, std::uint64_t seconds) {
    if (seconds > kMaxScanSeconds) return std::nullopt;
    return deadline_after_seconds(now, seconds);
}

}  // namespace vantrel
