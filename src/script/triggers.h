// What fires trigger blocks: received messages and arriving nodes (through the mesh sink's
// fan-out), and the engine loop's schedules, node watches and connection edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/runtime.h"
#include "script/engine.h"
#include "script/language.h"
#include "script/placeholders.h"

namespace vantrel::script {

// A running script as matching and the loop see it: copied under the lock.
struct ScriptSnapshot {
    std::string id;
    std::uint64_t token = 0;
    std::shared_ptr<const ScriptProgram> program;
    std::int64_t started_ms = 0;
    std::map<std::size_t, std::int64_t> last_fired;
};

std::vector<ScriptSnapshot> running_snapshot(Engine& engine);
runtime::Task<void> script_event_match(std::shared_ptr<Engine> engine,
                                       std::vector<ScriptSnapshot> snapshot, Json data);
// What a firing does while its block still runs.
enum class WhenBusy {
    drop,   // nothing
    queue,  // it runs once the block's run has ended (one such firing is kept)
};
// Runs block `index` of the run with `token` in a task of its own; nothing when that run is no
// longer current, or the block still runs and `when_busy` drops it.
void fire_script_trigger(Engine& engine, const std::string& id, std::uint64_t token,
                         std::size_t index, PlaceholderMap placeholders,
                         WhenBusy when_busy = WhenBusy::drop);

// --- the loop ---
struct TickClock {
    std::int64_t now_ms = 0;
    MinuteOfDay minute = 0;  // local
    std::int64_t day = 0;    // local day number, 1 January of year 1 being day 1
    Weekday weekday = 0;     // local, Monday 0
};
TickClock tick_clock_at(std::int64_t now_ms);
// One pass over the running scripts' schedules and watches.
runtime::Task<void> engine_loop_pass(std::shared_ptr<Engine> engine);
runtime::Task<void> script_engine_loop(std::weak_ptr<Engine> engine);

}  // namespace vantrel::script
