/*
 * Turns one line of receiver text into a fix, a no-fix report or nothing. decode_sentence checks
 * the checksum, splits the body at its commas and hands the fields to the GGA or RMC decoder. Both
 * end in fix_candidate, which applies the coordinate range and the spacing between fixes.
 * GpsParseState carries altitude, hdop and satellites from a GGA sentence into fixes made by later
 * RMC sentences, so lines must be decoded in order with the same state.
 */
#include "position/nmea.h"

#include <cmath>
#include <string>
#include <vector>

#include "util/decimal_text.h"
#include "util/hex.h"
#include "util/int_text.h"

namespace vantrel::position {

namespace {

// Both counts include the sentence name at index 0: GGA is read up to f[9], RMC up to f[6].
constexpr std::size_t kGgaFields = 10;
constexpr std::size_t kRmcFields = 7;

std::optional<std::uint32_t> read_unsigned(std::string_view text) {
    auto v = parse_u32(text);
    if (!v) return std::nullopt;
    return *v;
}

// The body before the checksum, or nothing when the checksum is malformed or wrong.
std::optional<std::string_view> checked_body(std::string_view body) {
    const auto star = body.find('*');
    if (star == std::string_view::npos) return body;
    const std::string_view sum = body.substr(star + 1);
    if (sum.size() < 2) return std::nullopt;
    const auto hi = hex_digit_value(sum[0]);
    const auto lo = hex_digit_value(sum[1]);
    if (!hi || !lo) return std::nullopt;
    std::uint8_t x = 0;
    for (char c : body.substr(0, star)) x ^= static_cast<std::uint8_t>(c);
    // The digits "4F" give 4 and 15, so x must be 79. Text after the two digits is ignored.
    if (x != ((*hi << 4) | *lo)) return std::nullopt;
    return body.substr(0, star);
}

std::vector<std::string_view> split_fields(std::string_view body) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = body.find(',');
        // With no comma left, the count is npos and the rest becomes the last field. Even an empty
        // body therefore gives one field.
        fields.push_back(body.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        body.remove_prefix(comma + 1);
    }
}

SentenceOutcome fix_candidate(double lat, double lon, GpsParseState& state, const DecodeClock& at) {
    // Coordinates off the globe are unreadable, not a fix.
    if (std::abs(lat) > 90 || std::abs(lon) > 180) return std::monostate{};
    // A dropped sentence leaves last_fix alone, so the spacing runs from the last fix made. At 900
    // ms, after a fix at 0, a sentence at 500 is dropped and one at 1000 passes.
    if (state.last_fix && at.now - *state.last_fix < at.spacing) return std::monostate{};
    state.last_fix = at.now;
    Fix fix;
    fix.source = PositionSource::usb;
    fix.time = at.unix_ms < 0 ? 0 : at.unix_ms;
    fix.lat = lat;
    fix.lon = lon;
    fix.alt = state.altitude;
    if (state.hdop) fix.accuracy = accuracy_from_hdop(*state.hdop);
    fix.sats = state.satellites;
    fix.kind = "gps";
    return fix;
}

SentenceOutcome decode_gga(const std::vector<std::string_view>& f, GpsParseState& state,
                           const DecodeClock& at) {
    if (f.size() < kGgaFields) return std::monostate{};
    // Kept before any other check: a sentence without a fix still tells these.
    state.satellites = read_unsigned(f[7]);
    // An unreadable field clears the value from the previous GGA, so a later fix doesn't carry a
    // stale one.
    state.hdop = parse_plain_decimal(f[8]);
    state.altitude = parse_plain_decimal(f[9]);
    const auto quality = read_unsigned(f[6]);
    if (!quality || *quality == 0) return NoFix{};
    const auto lat = nmea_coordinate(f[2], f[3]);
    const auto lon = nmea_coordinate(f[4], f[5]);
    if (!lat || !lon) return std::monostate{};
    return fix_candidate(*lat, *lon, state, at);
}

SentenceOutcome decode_rmc(const std::vector<std::string_view>& f, GpsParseState& state,
                           const DecodeClock& at) {
    if (f.size() < kRmcFields) return std::monostate{};
    if (f[2] != "A") return NoFix{};
    const auto lat = nmea_coordinate(f[3], f[4]);
    const auto lon = nmea_coordinate(f[5], f[6]);
    if (!lat || !lon) return std::monostate{};
    return fix_candidate(*lat, *lon, state, at);
}

}  // namespace

std::optional<double> nmea_coordinate(std::string_view value, std::string_view hemisphere) {
    const auto v = parse_plain_decimal(value);
    if (!v || hemisphere.size() != 1) return std::nullopt;
    // For 4807.038 the degrees are 48 and the remaining 7.038 minutes are divided by 60, giving
    // 48.1173.
    const double degrees = std::trunc(*v / 100);
    const double result = degrees + (*v - 100 * degrees) / 60;
    switch (hemisphere[0]) {
        case 'N':
        case 'E':
            return result;
        case 'S':
        case 'W':
            return -result;
        default:
            return std::nullopt;
    }
}

double accuracy_from_hdop(double hdop) {
    const double product = 5 * hdop;
    // An hdop of 1.2 gives 6 metres; 0.3 gives 1.5, raised to 2. NaN also becomes 2.
    return std::isnan(product) || product < 2 ? 2.0 : product;
}

SentenceOutcome decode_sentence(std::string_view text, GpsParseState& state,
                                const DecodeClock& at) {
    if (text.empty() || text.front() != '$') return std::monostate{};
    const auto body = checked_body(text.substr(1));
    if (!body) return std::monostate{};
    const auto fields = split_fields(*body);
    const std::string_view kind = fields[0];
    // Two characters of talker and three of type. The check also keeps substr(2) below within
    // range.
    if (kind.size() != 5) return std::monostate{};
    // The talker (GP, GN, GL, GA, BD, ...) is not looked at.
    if (kind.substr(2) == "GGA") return decode_gga(fields, state, at);
    if (kind.substr(2) == "RMC") return decode_rmc(fields, state, at);
    return std::monostate{};
}

}  // namespace vantrel::position
