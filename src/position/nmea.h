// NMEA 0183 as a GPS receiver sends it: GGA and RMC sentences of any talker, with their
// checksums, turned into USB fixes or no-fix reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "position/position.h"
#include "runtime/clock.h"

namespace vantrel::position {

// What one opening of the port has learnt from its GGA sentences, and when it last made a fix.
struct GpsParseState {
    std::optional<double> altitude;  // metres
    std::optional<double> hdop;
    std::optional<std::uint32_t> satellites;
    // On the monotonic clock, so that a change of the wall clock never holds fixes back.
    std::optional<runtime::TimePoint> last_fix;
};

// A sentence that says the receiver has no fix yet.
struct NoFix {
    friend bool operator==(const NoFix&, const NoFix&) = default;
};
using SentenceOutcome = std::variant<std::monostate, NoFix, Fix>;

// The moment a line is decoded: the monotonic instant for the fix spacing, the wall clock for
// the fix's time.
struct DecodeClock {
    runtime::TimePoint now;
    std::int64_t unix_ms = 0;
    runtime::Duration spacing = std::chrono::milliseconds(900);
};

// One trimmed line: nothing for anything but a GGA or RMC sentence with a good (or no)
// checksum and readable coordinates, and for a fix within `spacing` of the last one.
SentenceOutcome decode_sentence(std::string_view text, GpsParseState& state, const DecodeClock& at);

// ddmm.mmmm (or dddmm.mmmm) and a hemisphere letter N, E, S or W as signed degrees.
std::optional<double> nmea_coordinate(std::string_view value, std::string_view hemisphere);
// 5 x hdop, at least 2 metres.
double accuracy_from_hdop(double hdop);

}  // namespace vantrel::position
