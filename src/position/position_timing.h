// The durations of the position sources.
#pragma once

#include <chrono>

namespace vantrel::position {

struct PositionTiming {
    // The fix ages under which current_fix takes a fix.
    std::chrono::milliseconds radio_fix_age{360'000};
    std::chrono::milliseconds other_fix_age{120'000};
    // The radio position task: one request per cycle, its answer awaited this long.
    std::chrono::milliseconds radio_cycle{60'000};
    std::chrono::milliseconds radio_answer{10'000};
    // The USB GPS reader.
    std::chrono::milliseconds gps_read_timeout{500};
    std::chrono::milliseconds gps_search{3'000};  // per rate, before the next one is tried
    std::chrono::milliseconds gps_pause{3'000};   // after an error, before the port is reopened
    std::chrono::milliseconds gps_fix_spacing{900};
};

}  // namespace vantrel::position
