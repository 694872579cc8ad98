// Where the user is: the position state with its three sources (the connected radio, the
// computer's location pushed by the page, a USB GPS receiver), its status as the page sees it,
// the freshest usable fix for survey samples, and the list of recording holders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "position/position_timing.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/runtime.h"

namespace vantrel::position {

// The number is the slot index in the state; the name is the JSON form.
enum class PositionSource : std::uint8_t { radio = 0, computer = 1, usb = 2 };
inline constexpr std::size_t kSourceCount = 3;

std::string_view position_source_name(PositionSource source);
std::optional<PositionSource> parse_position_source(std::string_view name);

// One position reading.
struct Fix {
    PositionSource source = PositionSource::radio;
    std::int64_t time = 0;  // ms since the Unix epoch, when it was taken or received
    double lat = 0;
    double lon = 0;
    std::optional<double> alt;       // metres
    std::optional<double> accuracy;  // horizontal, metres
    std::optional<std::uint32_t> sats;
    std::optional<std::string> kind;  // "gps" or "fixed"; whatever the page sends

    friend bool operator==(const Fix&, const Fix&) = default;
};

struct SourceSlot {
    bool on = false;
    std::optional<Fix> fix;
    std::optional<std::string> error;
    std::optional<std::string> detail;  // how the source is attached (the USB reader only)

    friend bool operator==(const SourceSlot&, const SourceSlot&) = default;
};

struct PositionStatus {
    std::array<SourceSlot, kSourceCount> sources;  // radio, computer, usb
    bool active = false;
    std::vector<std::string> recording;
};

// The texts the sources report.
inline constexpr char kNoRadioText[] = "No radio connected";
inline constexpr char kStillConnectingText[] = "The radio is still connecting";
inline constexpr char kSharingOffText[] =
    "Every channel has position sharing off, so the radio won't say where it is";
inline constexpr char kRadioDoesNotKnowText[] =
    "The radio doesn't know where it is yet (no GPS fix, and no fixed position set)";
inline constexpr char kRadioSilentText[] =
    "The radio hasn't answered yet. It answers every few minutes; Vantrel keeps asking.";

// Created once and shared; one plain mutex guards the slots, the holders, the USB reader's
// stop flag and the position task's handle. It is never held across a wait or a sink call.
struct PositionState {
    PositionState(EventSink sink, std::optional<radio::SessionWatch::Receiver> radio_state,
                  std::shared_ptr<runtime::Clock> clock, runtime::Executor executor,
                  PositionTiming timing = {});

    const EventSink sink;  // "position" with the status alone
    // The Radio's state channel; each position task works on a copy. None: no radio at all.
    const std::optional<radio::SessionWatch::Receiver> radio_state;
    const std::shared_ptr<runtime::Clock> clock;
    const runtime::Executor executor;  // where the position task runs
    const PositionTiming timing;

    std::mutex mutex;
    std::array<SourceSlot, kSourceCount> slots;   // under mutex
    std::vector<std::string> recording;           // under mutex; no duplicates
    std::shared_ptr<std::atomic<bool>> usb_stop;  // under mutex; the running USB reader's
    runtime::JoinHandle<void> radio_task;         // under mutex; the running position task
};

PositionStatus position_status_snapshot(PositionState& state);
// {"sources": [{"source", "on", "fix", "error", "detail"} x3], "active", "recording"}.
JsonText position_status_json(const PositionStatus& status);
void write_fix_json(std::string& out, const Fix& fix);
// Emits the status as the "position" event.
void position_event_json(PositionState& state);

// Keeps the fix when its source is on and |lat| <= 90, |lon| <= 180; clears that source's
// error and emits. Otherwise drops it silently. A reader passes its stop flag, which is read
// under the state's mutex, so that a stopped reader can never report.
void set_fix(PositionState& state, Fix fix, const std::atomic<bool>* unless_stopped = nullptr);
// Sets the error of a source that is on and emits; nothing for a source that is off.
void set_error(PositionState& state, PositionSource source, std::optional<std::string> error,
               const std::atomic<bool>* unless_stopped = nullptr);
// Removes the holder, then appends it when `on`; emits either way.
void set_position_recording(PositionState& state, std::string_view holder, bool on);
// Switches the source off and clears its fix, error and detail; stops the USB reader or aborts
// the position task. Emits nothing: the callers do. The reader's flag is set under the mutex.
void stop_position_source(PositionState& state, PositionSource source);

// The fix a survey sample records: the first of usb, radio, computer that is on and holds a
// fix younger than its age limit (6 minutes for a radio fix, 2 for the others).
std::optional<Fix> current_fix(PositionState& state);

// 23,300 m x 2^(10 - bits) for 1 to 31 bits of position precision; none otherwise.
std::optional<double> accuracy_from_precision(std::uint32_t bits);
// The radio's own position as the radio fix, handed to set_fix. Nothing without both
// coordinates or with both 0.
void push_radio_position(PositionState& state, const std::optional<proto::Position>& position);
// A stored node record's "position" {"latitudeI", "longitudeI"} in degrees; none when either is
// missing or no number, or both are 0.
std::optional<std::pair<double, double>> position_from_node_json(const Json& record);
// Great-circle distance in metres on a sphere of 12,742,000 m diameter.
double haversine_distance_m(double lat1, double lon1, double lat2, double lon2);

}  // namespace vantrel::position
