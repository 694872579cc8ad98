/*
 * Keeps one slot per position source, tells the page about changes and picks the fix for survey
 * samples. set_fix, set_error and set_position_recording change the state under its mutex, release
 * it and then call position_event_json. That call locks the same mutex again for its snapshot, so
 * calling it with the lock held would deadlock. Radio positions are converted by
 * push_radio_position and then take the same path through set_fix as the other fixes.
 */
#include "position/position.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "json/json_integer.h"
#include "json/json_text.h"

namespace vantrel::position {

namespace {

// The order must follow the numbers of PositionSource: slot_of indexes both this table and the
// slots, and parse_position_source casts the index back.
constexpr std::string_view kSourceNames[kSourceCount] = {"radio", "computer", "usb"};

std::size_t slot_of(PositionSource source) {
    return static_cast<std::size_t>(source);
}

std::int64_t fix_age_limit_ms(const PositionState& state, const Fix& fix) {
    const auto limit = fix.source == PositionSource::radio ? state.timing.radio_fix_age
                                                           : state.timing.other_fix_age;
    return limit.count();
}

void write_fix(json::JsonWriter& w, const Fix& fix) {
    w.begin_object();
    json::json_write_str_field(w, "source", position_source_name(fix.source));
    json::json_write_i64_field(w, "time", fix.time);
    w.key("lat");
    w.f64(fix.lat);
    w.key("lon");
    w.f64(fix.lon);
    json::json_write_opt_f64_field(w, "alt", fix.alt);
    json::json_write_opt_f64_field(w, "accuracy", fix.accuracy);
    json::json_write_opt_u32_field(w, "sats", fix.sats);
    json::json_write_opt_str_field(w, "kind", fix.kind);
    w.end_object();
}

std::optional<double> number_member(const Json& object, std::string_view key) {
    const Json* v = json::json_member(object, key);
    // The type is checked first, so get is reached only for a number.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

std::string_view position_source_name(PositionSource source) {
    return kSourceNames[slot_of(source)];
}

std::optional<PositionSource> parse_position_source(std::string_view name) {
    for (std::size_t i = 0; i < kSourceCount; ++i)
        if (kSourceNames[i] == name) return static_cast<PositionSource>(i);
    return std::nullopt;
}

PositionState::PositionState(EventSink sink_,
                             std::optional<radio::SessionWatch::Receiver> radio_state_,
                             std::shared_ptr<runtime::Clock> clock_, runtime::Executor executor_,
                             PositionTiming timing_)
    : sink(std::move(sink_)),
      radio_state(std::move(radio_state_)),
      clock(std::move(clock_)),
      executor(std::move(executor_)),
      timing(timing_) {}

PositionStatus position_status_snapshot(PositionState& state) {
    PositionStatus status;
    // One lock covers the whole copy, so the slots, the active flag and the holders belong to the
    // same moment. The JSON is built later from the copy, without the lock.
    std::lock_guard lock(state.mutex);
    status.sources = state.slots;
    status.active = std::any_of(state.slots.begin(), state.slots.end(),
                                [](const SourceSlot& s) { return s.on; });
    status.recording = state.recording;
    return status;
}

void write_fix_json(std::string& out, const Fix& fix) {
    json::JsonWriter w(out);
    write_fix(w, fix);
}

JsonText position_status_json(const PositionStatus& status) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    w.key("sources");
    w.begin_array();
    for (std::size_t i = 0; i < kSourceCount; ++i) {
        const SourceSlot& slot = status.sources[i];
        w.begin_object();
        json::json_write_str_field(w, "source", kSourceNames[i]);
        json::json_write_bool_field(w, "on", slot.on);
        // The key is written even without a fix, with null as its value.
        w.key("fix");
        if (slot.fix)
            write_fix(w, *slot.fix);
        else
            w.null();
        json::json_write_opt_str_field(w, "error", slot.error);
        json::json_write_opt_str_field(w, "detail", slot.detail);
        w.end_object();
    }
    w.end_array();
    json::json_write_bool_field(w, "active", status.active);
    w.key("recording");
    json::json_write_string_array(w, status.recording);
    w.end_object();
    return out;
}

void position_event_json(PositionState& state) {
    state.sink("position", position_status_json(position_status_snapshot(state)));
}

void set_fix(PositionState& state, Fix fix, const std::atomic<bool>* unless_stopped) {
    // NaN fails both comparisons.
    if (!(std::fabs(fix.lat) <= 90.0) || !(std::fabs(fix.lon) <= 180.0)) return;
    {
        std::lock_guard lock(state.mutex);
        SourceSlot& slot = state.slots[slot_of(fix.source)];
        // stop_position_source clears the slot and sets the flag under this same mutex. A fix that
        // arrives after a stop is therefore dropped instead of filling the cleared slot.
        if (!slot.on || (unless_stopped && unless_stopped->load())) return;
        slot.fix = std::move(fix);
        // Only the error goes; the detail stays, since it describes how the source is attached.
        slot.error.reset();
    }
    position_event_json(state);
}

void set_error(PositionState& state, PositionSource source, std::optional<std::string> error,
               const std::atomic<bool>* unless_stopped) {
    {
        std::lock_guard lock(state.mutex);
        SourceSlot& slot = state.slots[slot_of(source)];
        if (!slot.on || (unless_stopped && unless_stopped->load())) return;
        // The slot keeps its earlier fix beside the error, and current_fix goes on using that fix
        // until it is too old. An empty error clears the text.
        slot.error = std::move(error);
    }
    position_event_json(state);
}

void set_position_recording(PositionState& state, std::string_view holder, bool on) {
    {
        std::lock_guard lock(state.mutex);
        // Erasing first keeps the list free of duplicates. Switching on "a" in [a, b] gives [b,
        // a].
        std::erase(state.recording, holder);
        if (on) state.recording.emplace_back(holder);
    }
    position_event_json(state);
}

void stop_position_source(PositionState& state, PositionSource source) {
    std::shared_ptr<std::atomic<bool>> usb_stop;
    runtime::JoinHandle<void> task;
    {
        std::lock_guard lock(state.mutex);
        state.slots[slot_of(source)] = SourceSlot{};
        // The flag and the task handle are taken out of the state, so a second stop finds neither.
        if (source == PositionSource::usb) usb_stop = std::exchange(state.usb_stop, nullptr);
        if (source == PositionSource::radio) task = std::exchange(state.radio_task, {});
        if (usb_stop) usb_stop->store(true);
    }
    // Called after the lock is released, so the mutex is free while the abort runs.
    task.abort();
}

std::optional<Fix> current_fix(PositionState& state) {
    std::lock_guard lock(state.mutex);
    const std::int64_t now = state.clock->unix_ms();
    // The order is a fixed preference, not a comparison of ages: with the default limits, a USB
    // fix 119 seconds old wins over a radio fix one second old.
    for (PositionSource source :
         {PositionSource::usb, PositionSource::radio, PositionSource::computer}) {
        const SourceSlot& slot = state.slots[slot_of(source)];
        if (!slot.on || !slot.fix) continue;
        // Widened: a stored time may lie anywhere in the 64-bit range.
        const __int128 age = static_cast<__int128>(now) - slot.fix->time;
        // At the default 120,000 ms a USB fix of exactly that age is refused. A time ahead of the
        // clock gives a negative age and passes.
        if (age < fix_age_limit_ms(state, *slot.fix)) return slot.fix;
    }
    return std::nullopt;
}

std::optional<double> accuracy_from_precision(std::uint32_t bits) {
    if (bits < 1 || bits > 31) return std::nullopt;
    // Each further bit halves the distance: 10 bits give 23,300 m, 13 bits 2,912.5 m. The cast to
    // int matters, as 10 - 13 in unsigned arithmetic would wrap to a huge exponent.
    return 23'300.0 * std::ldexp(1.0, 10 - static_cast<int>(bits));
}

void push_radio_position(PositionState& state, const std::optional<proto::Position>& position) {
    if (!position || !position->latitude_i || !position->longitude_i) return;
    // Only both zeros together count as no position here; a single zero is a real place on the
    // equator or the prime meridian.
    if (*position->latitude_i == 0 && *position->longitude_i == 0) return;
    Fix fix;
    fix.source = PositionSource::radio;
    // The time of receipt on this computer's clock, not a time from the packet, so the age check
    // compares values of one clock.
    fix.time = std::max<std::int64_t>(state.clock->unix_ms(), 0);
    // The radio sends integers in units of 1e-7 degrees: 481173000 becomes 48.1173.
    fix.lat = static_cast<double>(*position->latitude_i) * 1e-7;
    fix.lon = static_cast<double>(*position->longitude_i) * 1e-7;
    if (position->altitude) fix.alt = static_cast<double>(*position->altitude);
    fix.accuracy = accuracy_from_precision(position->precision_bits);
    // A count of 0 leaves sats empty instead of showing zero satellites.
    if (position->sats_in_view != 0) fix.sats = position->sats_in_view;
    fix.kind = position->location_source ==
                       static_cast<std::int32_t>(proto::Position::LocSource::LOC_MANUAL)
                   ? "fixed"
                   : "gps";
    set_fix(state, std::move(fix));
}

std::optional<std::pair<double, double>> position_from_node_json(const Json& record) {
    const Json* position = json::json_member(record, "position");
    if (!position) return std::nullopt;
    const auto lat = number_member(*position, "latitudeI");
    const auto lon = number_member(*position, "longitudeI");
    if (!lat || !lon || (*lat == 0 && *lon == 0)) return std::nullopt;
    // Stored records use the same 1e-7 degree units as the radio's packets.
    return std::pair{*lat * 1e-7, *lon * 1e-7};
}

double haversine_distance_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = std::numbers::pi / 180.0;
    const double p1 = lat1 * kRad;
    const double p2 = lat2 * kRad;
    const double dp = (lat2 - lat1) * kRad;
    const double dl = (lon2 - lon1) * kRad;
    // The haversine formula. One degree of latitude along a meridian comes out at about 111,195 m.
    // The squared sine makes a longitude difference of 359 degrees count as 1, so pairs on both
    // sides of the 180th meridian need no special case.
    const double a = std::sin(dp / 2) * std::sin(dp / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding may carry a just past 1 for points at opposite ends of the Earth.
    return 12'742'000.0 * std::asin(std::sqrt(std::min(a, 1.0)));
}

}  // namespace vantrel::position
