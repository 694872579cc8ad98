/*
 * Runs a radio survey from its start to its end and records what is heard meanwhile. One slot in
 * SurveyState, guarded by its mutex, holds the running survey; survey_start fills it, and whoever
 * takes the survey out of it ends it through finish. Each packet heard goes through
 * record_survey_sample, which joins it with the current position, stores it and sends it to the
 * event sink. A range test may also have a ping task that broadcasts numbered texts. The mutex
 * must not be held when finish or emit_survey_status is called, because the status snapshot locks
 * it.
 */
#include "survey/survey.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "json/json_integer.h"
#include "json/json_text.h"
#include "log/log.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "store/records.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::survey {

namespace {

// The local date and time as "%Y-%m-%d %H:%M"; empty when the clock can't be rendered.
std::string local_minute_text(std::int64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm parts{};
    if (!localtime_r(&seconds, &parts)) return {};
    char text[32];
    // strftime returns the number of characters written, or 0 if the text doesn't fit, which gives
    // an empty string.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return std::string(text, n);
}

// A missing member gives nullopt, not 0, so the caller decides what absence means:
// record_survey_sample uses 0 for a missing "from" but drops a range test's packet that has no
// "seq".
template <class T>
std::optional<T> integer_member(const Json& data, std::string_view key) {
    const Json* v = json::json_member(data, key);
    if (!v) return std::nullopt;
    return json::read_json_integer<T>(*v).value;
}

void write_summary(json::JsonWriter& w, const store::SurveySummary& s) {
    w.begin_object();
    json::json_write_i64_field(w, "id", s.id);
    json::json_write_str_field(w, "kind", s.kind);
    json::json_write_str_field(w, "name", s.name);
    json::json_write_i64_field(w, "started", s.started);
    json::json_write_opt_i64_field(w, "ended", s.ended);
    json::json_write_i64_field(w, "samples", s.samples);
    // The one member whose JSON name differs from its field: the interface reads the located count
    // as "withPosition".
    json::json_write_i64_field(w, "withPosition", s.located);
    w.end_object();
}

void write_sample(json::JsonWriter& w, const store::SurveySample& s) {
    w.begin_object();
    json::json_write_i64_field(w, "time", s.time);
    json::json_write_u32_field(w, "fromNode", s.from_node);
    json::json_write_opt_f32_field(w, "snr", s.snr);
    json::json_write_opt_i32_field(w, "rssi", s.rssi);
    json::json_write_opt_u32_field(w, "hops", s.hops);
    json::json_write_opt_i32_field(w, "port", s.port);
    json::json_write_opt_u32_field(w, "seq", s.seq);
    json::json_write_opt_f64_field(w, "lat", s.lat);
    json::json_write_opt_f64_field(w, "lon", s.lon);
    json::json_write_opt_f64_field(w, "alt", s.alt);
    json::json_write_opt_f64_field(w, "accuracy", s.accuracy);
    json::json_write_opt_str_field(w, "source", s.source);
    json::json_write_opt_f64_field(w, "distance", s.distance);
    w.end_object();
}

const log::Target survey_log{"vantrel_zozi_lib::survey"};

// The end of one survey taken out of the slot: its task, its row, its holder, the status.
void finish(SurveyState& state, RunningSurvey survey) {
    // The pings stop first, so that none is started for a survey whose end is already recorded.
    // The survey has left the slot by now, so the status sent below no longer shows it as active.
    survey.ping_task.abort();
    // Without its end the history gives the survey the time of its last sample at the next
    // open: told, not dropped.
    if (auto ended = store::end_survey(*survey.store, survey.id, state.clock->unix_ms()); !ended)
        survey_log.warn("couldn't record the end of survey {}: {}", survey.id, ended.message());
    // The label identifies who asked for the recording, so it must be the one survey_start used;
    // both derive it from the kind.
    if (state.positions)
        position::set_position_recording(*state.positions, survey_kind_label(survey.kind), false);
    emit_survey_status(state);
}

}  // namespace

// This text is what the store keeps as the survey's kind, and parse_survey_kind reads the same
// spelling back. The label below is for people and can be worded freely.
std::string_view survey_kind_value(SurveyKind kind) {
    return kind == SurveyKind::range_test ? "rangeTest" : "wardrive";
}

std::string_view survey_kind_label(SurveyKind kind) {
    return kind == SurveyKind::range_test ? "Range test" : "Wardriving";
}

std::optional<SurveyKind> parse_survey_kind(std::string_view value) {
    if (value == "rangeTest") return SurveyKind::range_test;
    if (value == "wardrive") return SurveyKind::wardrive;
    return std::nullopt;
}

// The Zozi, the positions and the radio state may each be absent: without the first no survey
// starts, without the second a wardrive is refused and samples have no place, and without the
// third no ping is sent. The clock and the sink are used unchecked.
SurveyState::SurveyState(std::shared_ptr<zozi::Zozi> zozi_,
                         std::shared_ptr<position::PositionState> positions_,
                         std::optional<radio::SessionWatch::Receiver> radio_state_, EventSink sink_,
                         std::shared_ptr<runtime::Clock> clock_, runtime::Executor executor_)
    : zozi(std::move(zozi_)),
      positions(std::move(positions_)),
      radio_state(std::move(radio_state_)),
      sink(std::move(sink_)),
      clock(std::move(clock_)),
      executor(std::move(executor_)) {}

void SurveyState::record_heard(const Json& data) {
    record_survey_sample(*this, data);
}

// Appends to the text without clearing it, as does write_survey_sample, which record_survey_sample
// uses to fill in the middle of an event.
void write_survey_summary(std::string& out, const store::SurveySummary& summary) {
    json::JsonWriter w(out);
    write_summary(w, summary);
}

void write_survey_sample(std::string& out, const store::SurveySample& sample) {
    json::JsonWriter w(out);
    write_sample(w, sample);
}

// "active" is written as null when no survey runs, so the member is always there.
JsonText survey_status_json(const SurveyStatus& status) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    w.key("active");
    if (status.active)
        write_summary(w, *status.active);
    else
        w.null();
    json::json_write_opt_u32_field(w, "pingSecs", status.ping_secs);
    json::json_write_u32_field(w, "pingsSent", status.pings_sent);
    w.end_object();
    return out;
}

SurveyStatus survey_status_snapshot(SurveyState& state) {
    SurveyStatus status;
    {
        // The summary is read under the survey lock: survey lock, then the store's.
        std::lock_guard lock(state.mutex);
        if (state.running) {
            auto summary = store::find_survey_summary(*state.running->store, state.running->id);
            // If the row can't be read or is gone, active stays empty although the ping interval
            // below is still filled in.
            if (summary && *summary) status.active = std::move(**summary);
            status.ping_secs = state.running->ping_secs;
        }
    }
    // An atomic counter, so it needs no lock. It isn't reset when a survey stops: the last count
    // stays visible until the next start.
    status.pings_sent = state.pings_sent->load();
    return status;
}

void emit_survey_status(SurveyState& state) {
    state.sink("surveyStatus", survey_status_json(survey_status_snapshot(state)));
}

// Taking the survey out under the lock means that of two simultaneous stops only one gets it, so
// it is ended once. finish runs after the lock is released because it locks the same mutex for the
// status.
void stop_survey(SurveyState& state) {
    std::optional<RunningSurvey> taken;
    {
        std::lock_guard lock(state.mutex);
        taken = std::exchange(state.running, std::nullopt);
    }
    if (taken) finish(state, std::move(*taken));
}

Status check_survey_name(std::string_view trimmed) {
    // A character takes at least one byte, so a name with no more bytes than the limit needs no
    // counting. A longer one may still fit: ten characters of three bytes each are 30 bytes.
    if (trimmed.size() > kMaxSurveyNameChars &&
        utf8::character_count(trimmed) > kMaxSurveyNameChars)
        return fail(
            fmt::format("A survey's name can be at most {} characters long.", kMaxSurveyNameChars));
    return {};
}

// Either pointer may be null, and its part is then skipped. The survey goes first so that its hold
// on position recording is released before the sources are stopped.
void stop_location_recording(SurveyState* survey, position::PositionState* positions) {
    if (survey) stop_survey(*survey);
    if (!positions) return;
    for (auto source : {position::PositionSource::radio, position::PositionSource::computer,
                        position::PositionSource::usb})
        position::stop_position_source(*positions, source);
    position::position_event_json(*positions);
}

Result<JsonText> survey_start(const std::shared_ptr<SurveyState>& state, SurveyKind kind,
                              std::string_view name, std::optional<std::uint32_t> ping_secs) {
    // All the checks come before stop_survey, so a start that is refused leaves the running survey
    // alone. Once they have passed, the old survey is ended even if storing the new one then
    // fails.
    VANTREL_TRY(check_survey_name(trim(name)));
    auto store = state->zozi ? zozi::current_store(*state->zozi->history) : nullptr;
    if (!store) return fail(kNoStoreText);
    // A wardrive is about places and needs an active position source; a range test may run without
    // one, and its samples then have no coordinates.
    if (kind == SurveyKind::wardrive &&
        (!state->positions || !position_status_snapshot(*state->positions).active))
        return fail(kNoSourceText);
    // Checked for either kind, although only a range test sends pings.
    if (ping_secs && *ping_secs < kMinPingSecs) return fail(kPingTooOftenText);
    stop_survey(*state);

    // One reading of the clock serves both the stored start and the default name, such as
    // "Wardriving 2024-05-01 09:30", so the two agree.
    const std::int64_t now = state->clock->unix_ms();
    std::string chosen(trim(name));
    if (chosen.empty())
        chosen = std::string(survey_kind_label(kind)) + " " + local_minute_text(now);
    const std::int64_t id =
        VANTREL_TRY_VALUE(store::insert_survey(*store, survey_kind_value(kind), chosen, now));
    // Reset before the ping task is spawned, or its first ping could be wiped from the count.
    state->pings_sent->store(0);

    RunningSurvey running{std::nullopt, store, id, {}, kind};
    // A wardrive's ping interval isn't copied, so its status shows none.
    if (kind == SurveyKind::range_test && ping_secs) {
        running.ping_secs = ping_secs;
        running.ping_task = runtime::spawn(
            state->executor,
            survey_ping_task(state, state->radio_state, state->pings_sent, *ping_secs),
            "survey pings");
    }
    std::optional<RunningSurvey> replaced;
    {
        std::lock_guard lock(state->mutex);
        replaced = std::exchange(state->running, std::move(running));
    }
    // A start that ran in between put its survey in the slot: it ends here, so that one
    // survey and one ping task remain.
    if (replaced) finish(*state, std::move(*replaced));
    // Comes after finish has switched off the replaced survey's recording: two surveys of one kind
    // share a label, and in the other order the new one would lose its recording.
    if (state->positions)
        position::set_position_recording(*state->positions, survey_kind_label(kind), true);
    emit_survey_status(*state);

    // The answer is read back from the store, so it has the same form as an entry of the survey
    // list. The row may have been deleted since it was inserted.
    auto summary = VANTREL_TRY_VALUE(store::find_survey_summary(*store, id));
    if (!summary) return fail(kVanishedText);
    JsonText out;
    write_survey_summary(out.text, *summary);
    return out;
}

runtime::Task<void> survey_ping_task(std::weak_ptr<SurveyState> weak,
                                     std::optional<radio::SessionWatch::Receiver> radio_state,
                                     std::shared_ptr<std::atomic<std::uint32_t>> pings_sent,
                                     std::uint32_t secs) {
    // The task keeps the clock and the counter but only a weak reference to the state. The state
    // owns the running survey, so a strong reference here could keep it alive for as long as the
    // pings go on.
    std::shared_ptr<runtime::Clock> clock;
    {
        auto state = weak.lock();
        if (!state) co_return;
        clock = state->clock;
    }
    const runtime::Duration period = std::chrono::seconds(secs);
    runtime::TimePoint next = clock->now();
    std::uint32_t seq = 1;
    for (;;) {
        // The first tick comes at once, and so does one missed while a ping was under way.
        if (clock->now() < next) {
            auto tick = runtime::sleep_until(*clock, next);
            co_await std::move(tick);
        }
        // Counted from the planned time, not from now, so the pings don't drift. With a period of
        // 30 s and a first ping that takes 65 s, the ticks for 30 and 60 follow at once and the
        // next waits until 90. It also comes before the checks below, so a missing session leads
        // to the next tick and not to a busy loop.
        next += period;
        std::shared_ptr<radio::Session> session = radio_state ? radio_state->borrow() : nullptr;
        if (!session) continue;
        // Asked anew for every ping, so that a changed hop limit takes effect during a survey.
        auto reading = radio::session_hop_limit(session);
        const std::uint32_t hops = co_await std::move(reading);
        const std::string text = "seq " + std::to_string(seq);
        proto::ZoziPacket packet =
            radio::request_packet(proto::kBroadcastNode, 0, hops, kRangeTestPort,
                                  proto::Bytes(text.begin(), text.end()), false);
        packet.id = radio::new_request_id();
        auto sending = radio::send_packet(session, std::move(packet));
        Status sent = co_await std::move(sending);
        session.reset();
        if (!sent) continue;  // the same number goes out at the next tick
        // Moves on only after a successful send, so the numbers that go out run 1, 2, 3 without
        // gaps on the sender's side, and a gap at a receiver means a packet that wasn't heard.
        ++seq;
        pings_sent->fetch_add(1);
        if (auto state = weak.lock()) emit_survey_status(*state);
    }
}

void record_survey_sample(SurveyState& state, const Json& data) {
    // A packet marked as having come by way of MQTT says nothing about radio reception here, so it
    // is no sample.
    if (const Json* mqtt = json::json_member(data, "viaMqtt");
        mqtt && mqtt->is_boolean() && mqtt->get<bool>())
        return;
    std::shared_ptr<store::Store> store;
    std::int64_t id = 0;
    SurveyKind kind{};
    {
        // Copies what is needed and lets go of the lock, since stop_survey below takes it again
        // and the store is read and written afterwards.
        std::lock_guard lock(state.mutex);
        if (!state.running) return;
        store = state.running->store;
        id = state.running->id;
        kind = state.running->kind;
    }
    // The current store is no longer the one the survey was started in. The survey ends here, and
    // finish writes its end to its own store, which it holds itself.
    if (!state.zozi || zozi::current_store(*state.zozi->history) != store) {
        stop_survey(state);
        return;
    }
    store::SurveySample sample;
    sample.seq = integer_member<std::uint32_t>(data, "seq");
    // A range test counts numbered packets only; a wardrive keeps packets without a number too.
    if (kind == SurveyKind::range_test && !sample.seq) return;
    sample.from_node = integer_member<std::uint32_t>(data, "from").value_or(0);

    // Two places are involved: the fix is where this receiver is now, and the sender's position
    // comes from its stored node record, which may be missing.
    std::optional<position::Fix> fix;
    if (state.positions) fix = position::current_fix(*state.positions);
    std::optional<std::pair<double, double>> sender;
    if (auto node = store::load_node(*store, sample.from_node); node && *node)
        sender = position::position_from_node_json((*node)->info);

    sample.time = state.clock->unix_ms();
    if (const Json* snr = json::json_member(data, "snr"); snr && snr->is_number())
        sample.snr = static_cast<float>(snr->get<double>());
    sample.rssi = integer_member<std::int32_t>(data, "rssi");
    sample.hops = integer_member<std::uint32_t>(data, "hops");
    sample.port = integer_member<std::int32_t>(data, "port");
    // Without a fix the sample is still stored, but without coordinates or distance. The distance
    // needs both places.
    if (fix) {
        sample.lat = fix->lat;
        sample.lon = fix->lon;
        sample.alt = fix->alt;
        sample.accuracy = fix->accuracy;
        sample.source = std::string(position::position_source_name(fix->source));
        if (sender)
            sample.distance =
                position::haversine_distance_m(fix->lat, fix->lon, sender->first, sender->second);
    }
    // A sample that couldn't be stored isn't announced either, so the interface doesn't show one
    // that a later reading of the survey would lack.
    if (!store::insert_survey_sample(*store, id, sample)) return;
    // Builds {"survey":7,"sample":{...}} for a survey with id 7.
    std::string out = R"({"survey":)";
    json::append_i64(out, id);
    out += R"(,"sample":)";
    write_survey_sample(out, sample);
    out += '}';
    state.sink("surveySample", JsonText{std::move(out)});
}

}  // namespace vantrel::survey
