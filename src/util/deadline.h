// A deadline a whole number of seconds after a time point, or nothing when it cannot be
// represented (the scan durations come from outside and have no upper bound of their own).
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

}  // namespace vantrel
