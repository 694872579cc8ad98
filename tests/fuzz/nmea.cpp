// NMEA sentences from a GPS receiver, one line after another through one parse state: any line
// is a fix, a no-fix report or nothing, and a fix lies on the globe.
#include <chrono>
#include <cmath>

#include "fuzz_target.h"
#include "position/nmea.h"
#include "util/text.h"

VANTREL_FUZZ_TARGET(nmea) {
    using namespace vantrel;
    const std::string_view text = fuzz::text_of(data, size);
    position::GpsParseState state;
    position::DecodeClock at{runtime::TimePoint{}, 1'700'000'000'000, std::chrono::milliseconds(0)};
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const auto outcome =
            position::decode_sentence(trim(text.substr(start, end - start)), state, at);
        if (const auto* fix = std::get_if<position::Fix>(&outcome)) {
            fuzz::check(std::isfinite(fix->lat) && std::abs(fix->lat) <= 90 &&
                            std::isfinite(fix->lon) && std::abs(fix->lon) <= 180,
                        "a fix off the globe");
        }
        at.now += std::chrono::seconds(1);
        at.unix_ms += 1000;
        start = end + 1;
    }
    return 0;
}
