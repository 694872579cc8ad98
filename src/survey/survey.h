// Site surveys: range tests (numbered pings heard from other radios, optionally sending our
// own) and wardriving (every packet heard), each sample stamped with where the user was. The
// survey state, starting and stopping, the ping task, one sample per "heard" event, and the
// JSON forms of surveys, samples and the status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "position/position.h"
#include "proto/ports.h"
#include "radio/radio.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "store/tracks.h"
#include "util/result.h"
#include "zozi/fanout.h"
#include "zozi/zozi.h"

namespace vantrel::survey {

enum class SurveyKind { range_test, wardrive };

// "rangeTest" or "wardrive": what the page sends and the store keeps.
std::string_view survey_kind_value(SurveyKind kind);
// "Range test" or "Wardriving": the default name's start and the recording holder.
std::string_view survey_kind_label(SurveyKind kind);
std::optional<SurveyKind> parse_survey_kind(std::string_view value);

inline constexpr std::uint32_t kMinPingSecs = 15;
inline constexpr std::int32_t kRangeTestPort = proto::port_number(proto::PortNum::RANGE_TEST_APP);

inline constexpr char kNoStoreText[] =
    "Connect a radio first (and unlock Vantrel, in Hardened mode)";
inline constexpr char kNoSourceText[] =
    "Turn on a location source first: wardriving records where you heard each radio";
inline constexpr char kPingTooOftenText[] = "Send at most one range test packet every 15 seconds";
inline constexpr char kVanishedText[] = "survey vanished";

// A survey's name, after trimming; the page's field sets no bound of its own.
inline constexpr std::size_t kMaxSurveyNameChars = 100;
// The refusal of a longer name, for starting and renaming alike.
Status check_survey_name(std::string_view trimmed);

struct RunningSurvey {
    std::optional<std::uint32_t> ping_secs;  // only while a ping task runs
    std::shared_ptr<store::Store> store;
    std::int64_t id = 0;
    runtime::JoinHandle<void> ping_task;
    SurveyKind kind = SurveyKind::range_test;
};

struct SurveyState final : zozi::SurveyRecorder {
    SurveyState(std::shared_ptr<zozi::Zozi> zozi,
                std::shared_ptr<position::PositionState> positions,
                std::optional<radio::SessionWatch::Receiver> radio_state, EventSink sink,
                std::shared_ptr<runtime::Clock> clock, runtime::Executor executor);

    const std::shared_ptr<zozi::Zozi> zozi;  // its history's open store is the connected radio's
    const std::shared_ptr<position::PositionState> positions;
    const std::optional<radio::SessionWatch::Receiver> radio_state;
    const EventSink sink;  // "surveyStatus" and "surveySample"
    const std::shared_ptr<runtime::Clock> clock;
    const runtime::Executor executor;  // where the ping task runs
    // Pings handed to the radio since the last start; shared with the ping task.
    const std::shared_ptr<std::atomic<std::uint32_t>> pings_sent =
        std::make_shared<std::atomic<std::uint32_t>>(0);

    // The survey lock: taken before a store's database lock, never after it, and never held
    // across a wait, a sink call or the position state.
    std::mutex mutex;
    std::optional<RunningSurvey> running;  // under mutex

    void record_heard(const Json& data) override;
};

struct SurveyStatus {
    std::optional<store::SurveySummary> active;
    std::optional<std::uint32_t> ping_secs;
    std::uint32_t pings_sent = 0;
};

// Ends the running survey before starting the new one; answers its summary.
Result<JsonText> survey_start(const std::shared_ptr<SurveyState>& state, SurveyKind kind,
                              std::string_view name, std::optional<std::uint32_t> ping_secs);
// Ends the running survey, if any: its row's end, its holder, its status event.
void stop_survey(SurveyState& state);
// Ends the running survey, then turns off the radio, computer and USB sources and publishes the
// position status: nothing goes on recording where the user is. A null state is skipped.
void stop_location_recording(SurveyState* survey, position::PositionState* positions);
SurveyStatus survey_status_snapshot(SurveyState& state);
void emit_survey_status(SurveyState& state);
// One "heard" event while a survey runs; see the recorder's rules in survey.cpp.
void record_survey_sample(SurveyState& state, const Json& data);

// Broadcasts "seq N" on the range-test port every `secs` seconds, the first at once.
runtime::Task<void> survey_ping_task(std::weak_ptr<SurveyState> state,
                                     std::optional<radio::SessionWatch::Receiver> radio_state,
                                     std::shared_ptr<std::atomic<std::uint32_t>> pings_sent,
                                     std::uint32_t secs);

// {"id", "kind", "name", "started", "ended", "samples", "withPosition"}.
void write_survey_summary(std::string& out, const store::SurveySummary& summary);
// {"time", "fromNode", "snr", "rssi", "hops", "port", "seq", "lat", "lon", "alt", "accuracy",
// "source", "distance"}; a number that is not finite is null.
void write_survey_sample(std::string& out, const store::SurveySample& sample);
// {"active", "pingSecs", "pingsSent"}.
JsonText survey_status_json(const SurveyStatus& status);

}  // namespace vantrel::survey
