/*
 * Connects the page's position commands to the position state, and turns their JSON arguments into
 * checked values first. The ArgReader specialisations refuse wrong types, unknown sources and
 * impossible readings with a message, so the command bodies get values already within range. The
 * bodies themselves are thin: they pass the values on to the position functions and answer with
 * JSON where there is something to show. The names given to State, Arg and OptArg stand in the
 * same order as the parameters of the function they feed, and both must change together.
 */
#include "position/commands/position_commands.h"

#include <fmt/format.h>

#include "discovery/discovery.h"
#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "platform/usb_ports.h"
#include "position/gps.h"

namespace vantrel::app {

namespace {

// Takes whole numbers as well as fractions, so 12 is read as 12.0. The key goes into the error
// text to show which member was wrong.
Result<double> number_value(const Json& v, std::string_view key) {
    if (!v.is_number())
        return fail(json::keyed_argument_text(key, json::argument_type_error(v, "f64").message));
    return v.get<double>();
}

// What no reading can hold. Times run to the last millisecond an ISO 8601 date can show (the
// survey exports write them so); altitudes from below the lowest land to the edge of space;
// an accuracy up to half the Earth's circumference (the radio's coarsest precision is 12,000 km).
constexpr std::int64_t kLatestFixTime = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
constexpr double kLowestAltitude = -1000;
constexpr double kHighestAltitude = 100'000;
constexpr double kLargestAccuracy = 20'000'000;
constexpr std::size_t kMaxKindBytes = 32;
constexpr std::size_t kMaxErrorBytes = 500;

Error out_of_range(const Json& v, std::string_view key, std::string_view expected) {
    return fail(json::keyed_argument_text(
        key, fmt::format("invalid value: {}, expected {}", json::describe_argument(v), expected)));
}

// A number within [low, high] (a NaN or infinity is in no range).
Result<double> number_within(const Json& v, std::string_view key, double low, double high,
                             std::string_view expected) {
    const double d = VANTREL_TRY_VALUE(number_value(v, key));
    // Written as a negated "inside" test because a NaN compares false with everything: "d < low ||
    // d > high" would let it through. Both ends are allowed, so a latitude of exactly 90 passes
    // and 90.5 is refused.
    if (!(d >= low && d <= high)) return out_of_range(v, key, expected);
    return d;
}

std::string text_too_long(std::size_t size, std::size_t limit) {
    return fmt::format("invalid value: a text of {} bytes, expected at most {} bytes", size, limit);
}

// An optional member: missing or null is none.
const Json* optional_member(const Json& v, std::string_view key) {
    const Json* m = json::json_member(v, key);
    return m && !m->is_null() ? m : nullptr;
}

}  // namespace

// A value that is no string gives a type error; a string that names no source gives an error that
// repeats the name.
Result<position::PositionSource> ArgReader<position::PositionSource>::read(const Json& v) {
    if (!v.is_string()) return json::argument_type_error(v, "one of `radio`, `computer`, `usb`");
    const auto name = v.get<std::string>();
    const auto source = position::parse_position_source(name);
    if (!source) return json::unknown_variant_error(name, "one of `radio`, `computer`, `usb`");
    return *source;
}

Result<position::Fix> ArgReader<position::Fix>::read(const Json& v) {
    if (!v.is_object()) return json::argument_type_error(v, "a fix object");
    // Presence is checked for all four before any is read, because the v["..."] reads below count
    // on the member being there. A member that is present but null passes this loop; for lat and
    // lon, number_value then refuses it as a wrong type.
    for (const char* key : {"source", "time", "lat", "lon"})
        if (!json::json_member(v, key)) return fail(fmt::format("missing field `{}`", key));
    position::Fix fix;
    auto source = ArgReader<position::PositionSource>::read(v["source"]);
    if (!source) return reworded(source, json::keyed_argument_text("source", source.message()));
    fix.source = *source;
    auto time = ArgReader<std::int64_t>::read(v["time"]);
    if (!time) return reworded(time, json::keyed_argument_text("time", time.message()));
    // Counted in milliseconds since 1970. A negative time is refused here although the 64-bit type
    // could hold it.
    if (*time < 0 || *time > kLatestFixTime)
        return out_of_range(v["time"], "time",
                            fmt::format("a time from 0 to {} ms after 1970", kLatestFixTime));
    fix.time = *time;
    // A fix off the globe is refused here: set_fix would drop it without a word.
    fix.lat = VANTREL_TRY_VALUE(
        number_within(v["lat"], "lat", -90, 90, "a latitude from -90 to 90 degrees"));
    fix.lon = VANTREL_TRY_VALUE(
        number_within(v["lon"], "lon", -180, 180, "a longitude from -180 to 180 degrees"));
    // When the member is missing or null, the field keeps the value a new Fix has; the same goes
    // for accuracy, sats and kind below.
    if (const Json* alt = optional_member(v, "alt"))
        fix.alt = VANTREL_TRY_VALUE(number_within(
            *alt, "alt", kLowestAltitude, kHighestAltitude,
            fmt::format("an altitude from {} to {} metres", kLowestAltitude, kHighestAltitude)));
    if (const Json* acc = optional_member(v, "accuracy"))
        fix.accuracy = VANTREL_TRY_VALUE(
            number_within(*acc, "accuracy", 0, kLargestAccuracy,
                          fmt::format("an accuracy from 0 to {} metres", kLargestAccuracy)));
    if (const Json* sats = optional_member(v, "sats")) {
        // No range of its own is set for sats: whatever reads as a 32-bit unsigned count is taken.
        auto n = ArgReader<std::uint32_t>::read(*sats);
        if (!n) return reworded(n, json::keyed_argument_text("sats", n.message()));
        fix.sats = *n;
    }
    if (const Json* kind = optional_member(v, "kind")) {
        auto text = ArgReader<std::string>::read(*kind);
        if (!text) return reworded(text, json::keyed_argument_text("kind", text.message()));
        // The limit counts bytes, not characters: 32 ASCII letters pass, while 17 letters of two
        // bytes each make 34 bytes and are refused. An over-long text is refused, not cut.
        if (text->size() > kMaxKindBytes)
            return fail(
                json::keyed_argument_text("kind", text_too_long(text->size(), kMaxKindBytes)));
        fix.kind = std::move(*text);
    }
    return fix;
}

Result<position::SourceErrorText> ArgReader<position::SourceErrorText>::read(const Json& v) {
    auto text = ArgReader<std::string>::read(v);
    if (!text) return std::move(text).error();
    // Exactly 500 bytes still pass; 501 are refused.
    if (text->size() > kMaxErrorBytes) return fail(text_too_long(text->size(), kMaxErrorBytes));
    return position::SourceErrorText{std::move(*text)};
}

}  // namespace vantrel::app

namespace vantrel::position {

using app::Arg;
using app::OptArg;
using app::State;

namespace {

// Takes the snapshot first and renders JSON from that copy, as position_set does for its own
// answer.
JsonText status_of(PositionState& state) {
    return position_status_json(position_status_snapshot(state));
}

// Wraps position_set for the async table. The parameters are taken by value so that the coroutine
// frame owns them, and the shared pointer keeps the state alive until the task ends. Nothing is
// awaited inside, so position_set runs through in one go.
runtime::Task<Result<JsonText>> position_set_task(std::shared_ptr<PositionState> state,
                                                  PositionSource source, bool on,
                                                  std::optional<std::string> port,
                                                  std::optional<std::uint32_t> baud) {
    co_return position_set(state, source, on, std::move(port), baud);
}

}  // namespace

void register_position_commands(app::CommandTable& table) {
    table.sync(
        "position_status", [](std::shared_ptr<PositionState> p) { return status_of(*p); },
        State<PositionState>{"p"});
    table.sync(
        "position_push",
        [](std::shared_ptr<PositionState> p, Fix fix) {
            // Only the computer's fixes come from the page. A fix naming radio or usb is dropped
            // and the command still succeeds, so the page can't overwrite what those sources
            // report.
            if (fix.source == PositionSource::computer) set_fix(*p, std::move(fix));
        },
        State<PositionState>{"p"}, Arg<Fix>{"fix"});
    table.sync(
        "position_error",
        [](std::shared_ptr<PositionState> p, PositionSource source, SourceErrorText error) {
            // No stop flag is passed here, unlike the calls from the GPS reader thread, and the
            // source is not limited to the computer.
            set_error(*p, source, std::move(error.text));
        },
        State<PositionState>{"p"}, Arg<PositionSource>{"source"}, Arg<SourceErrorText>{"error"});
    table.async("position_set", position_set_task, State<PositionState>{"p"},
                Arg<PositionSource>{"source"}, Arg<bool>{"on"}, OptArg<std::string>{"port"},
                OptArg<std::uint32_t>{"baud"});
    table.sync(
        "gps_ports",
        [](std::shared_ptr<discovery::Discovery> d) {
            auto listed = platform::list_serial_ports();
            // A failed listing answers with an empty array, not an error, so the page sees the
            // same as when no port is present.
            if (!listed) return gps_ports_json({});
            // Ports where discovery found a radio are taken out before the list is shown, so that
            // a radio isn't offered as a GPS.
            return gps_ports_json(
                gps_port_list(*listed, radio_ports(discovery::discovery_devices(*d))));
        },
        State<discovery::Discovery>{"d"});
}

}  // namespace vantrel::position
