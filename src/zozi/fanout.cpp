/*
 * Routes mesh events to the survey recorder, the script triggers, the position sources and the
 * page. One sink function takes the event type and payload, offers the event to the scripts first,
 * and sends the page whatever was not consumed on the way. Whether a node event fires triggers
 * depends on a last-heard table reached through the script engine: record_node_event updates it
 * under its mutex, and node_arrival judges the old time against the new one.
 */
#include "zozi/fanout.h"

#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "proto/json_read.h"

namespace vantrel::zozi {

namespace {

constexpr std::int64_t kReturnAfterMs = 3'600'000;

// A member read with the one integer reader: 0 when it is missing or doesn't fit.
template <class T>
T integer_member(const Json& data, std::string_view key) {
    const Json* member = json::json_member(data, key);
    return member ? json::read_json_integer<T>(*member).value.value_or(0) : 0;
}

bool flag_set(const Json& data, std::string_view key) {
    const Json* member = json::json_member(data, key);
    return member && member->is_boolean() && member->get<bool>();
}

void to_scripts(ScriptTriggers& engine, std::string_view type, const JsonPayload& data) {
    if (type == "node") {
        Json tree = json::payload_tree(data);
        // The table is updated before the early return, so an event that fires nothing still moves
        // the time the next gap is measured from.
        const auto arrival = record_node_event(engine.node_arrivals(), tree);
        if (arrival == Arrival::none) return;
        const auto num = integer_member<std::uint32_t>(tree, "num");
        engine.fire_node_triggers(num, arrival == Arrival::new_node, tree);
    } else if (type == "message") {
        Json tree = json::payload_tree(data);
        if (flag_set(tree, "outgoing") || flag_set(tree, "emoji")) return;
        engine.match_message(std::move(tree));
    }
}

}  // namespace

Arrival node_arrival(std::optional<std::int64_t> previous, std::int64_t last_heard,
                     std::int64_t first_seen, std::int64_t engine_start_ms) {
    // With an engine start of 5000, a node first seen at 4000 only gets its entry, while one first
    // seen at 5000 is new.
    if (!previous) return first_seen >= engine_start_ms ? Arrival::new_node : Arrival::none;
    // Widened so that times at the ends of the range cannot overflow.
    const __int128 gap = static_cast<__int128>(last_heard) - *previous;
    // A gap of 3,600,000 ms gives none and 3,600,001 gives returning. A last_heard older than the
    // recorded one makes the gap negative, which also gives none.
    return gap > kReturnAfterMs ? Arrival::returning : Arrival::none;
}

Arrival record_node_event(NodeArrivals& arrivals, const Json& data) {
    const auto num = integer_member<std::uint32_t>(data, "num");
    const auto last_heard = integer_member<std::int64_t>(data, "lastHeard");
    const auto first_seen = integer_member<std::int64_t>(data, "firstSeen");
    std::optional<std::int64_t> previous;
    {
        std::lock_guard lock(arrivals.mutex);
        auto [it, inserted] = arrivals.last_heard.try_emplace(num, last_heard);
        if (!inserted) {
            previous = it->second;
            it->second = last_heard;
        }
    }
    return node_arrival(previous, last_heard, first_seen, arrivals.engine_start_ms);
}

EventSink mesh_event_fanout(MeshSinks sinks) {
    return EventSink([sinks = std::move(sinks)](std::string_view type, JsonPayload data) {
        if (type == "heard") {
            if (auto survey = sinks.survey ? sinks.survey->get() : nullptr)
                survey->record_heard(json::payload_tree(std::move(data)));
            // Returns even without a survey recorder, so a heard event never reaches the page.
            return;
        }
        if (auto engine = sinks.engine ? sinks.engine->get() : nullptr)
            to_scripts(*engine, type, data);
        if (type == "selfPosition" && sinks.positions) {
            auto position = proto::position_from_json(json::payload_tree(data));
            if (position) {
                sinks.positions(std::move(position).value());
                return;
            }
        }
        if (!sinks.page) return;
        // The payload goes in as finished JSON text: a node event with {"num":7} becomes
        // {"type":"node","data":{"num":7}}.
        std::string text = R"({"type":)";
        json::append_string(text, type);
        text += R"(,"data":)";
        text += json::payload_text(std::move(data));
        text += '}';
        sinks.page("zozi", JsonText{std::move(text)});
    });
}

}  // namespace vantrel::zozi
