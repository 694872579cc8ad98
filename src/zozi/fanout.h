// The mesh sink: the fan-out of the Zozi's events to the page, the survey recorder, the position
// sources and the script triggers, and the node arrivals the triggers fire on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "runtime/event_sink.h"
#include "runtime/set_once.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// The survey recorder as the fan-out sees it; the survey state implements it.
class SurveyRecorder {
  public:
    virtual ~SurveyRecorder() = default;
    // A "heard" event: a sample while a survey runs, nothing otherwise.
    virtual void record_heard(const Json& data) = 0;
};

// The engine's last-heard table (node number to its last-heard time in ms) and its start time.
struct NodeArrivals {
    explicit NodeArrivals(std::int64_t engine_start_ms) : engine_start_ms(engine_start_ms) {}
    const std::int64_t engine_start_ms;
    std::mutex mutex;
    std::map<std::uint32_t, std::int64_t> last_heard;  // under mutex
};

enum class Arrival { none, new_node, returning };

// A node arrives when it had no entry and was first seen at or after the engine's start, or
// when more than an hour (exactly one hour does not count) passed since its recorded
// lastHeard.
Arrival node_arrival(std::optional<std::int64_t> previous, std::int64_t last_heard,
                     std::int64_t first_seen, std::int64_t engine_start_ms);
// Reads "num", "lastHeard" and "firstSeen" of a "node" event (0 when missing or out of range),
// records lastHeard in the table and says whether the node arrives.
Arrival record_node_event(NodeArrivals& arrivals, const Json& data);

// The script triggers as the fan-out sees them; the script engine implements it. Both calls
// start their work as tasks of their own and return at once.
class ScriptTriggers {
  public:
    virtual ~ScriptTriggers() = default;
    virtual NodeArrivals& node_arrivals() = 0;
    // Runs the node triggers of the running scripts for an arriving node: those without a node
    // reference only when the node is new.
    virtual void fire_node_triggers(std::uint32_t num, bool is_new, const Json& data) = 0;
    // Matches an incoming message against the message triggers.
    virtual void match_message(Json data) = 0;
};

// Where the mesh sink sends what it routes. The survey and engine cells are filled when those
// states are built; until then (or once they are gone) that part of the fan-out is skipped.
struct MeshSinks {
    EventSink page;  // "zozi" {type, data}
    std::shared_ptr<runtime::SetOnceCell<SurveyRecorder>> survey;
    // A "selfPosition" whose data reads as a position; without one it goes to the page.
    std::function<void(proto::Position)> positions;
    std::shared_ptr<runtime::SetOnceCell<ScriptTriggers>> engine;
};

// The fan-out: "heard" to the survey recorder only; "node" and incoming, non-reaction
// "message" events also to the script triggers; a "selfPosition" that reads as a position to
// the position sources only; every other event to the page as "zozi" {type, data}.
EventSink mesh_event_fanout(MeshSinks sinks);

}  // namespace vantrel::zozi
