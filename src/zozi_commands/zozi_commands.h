// The mesh state as managed states: the History (opened at start-up) and the Zozi with its
// mesh sink, and the hooks through which a connection reaches them.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "radio/radio.h"
#include "runtime/event_sink.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// Where the mesh sink sends what the page does not get. Empty seams are skipped.
struct MeshSinks {
    EventSink page;            // "zozi" {type, data}
    EventSink survey;          // "heard" only
    EventSink positions;       // "selfPosition" only
    EventSink script_triggers;  // every other event, beside the page
};

// The fan-out: "heard" to the survey recorder only, "selfPosition" to the position sources
// only, every other event to the script triggers and to the page as "zozi" {type, data}.
EventSink mesh_event_fanout(MeshSinks sinks);

// Builds the History on the data folder's "history" and opens its storage; never fails.
std::shared_ptr<History> manage_history_state(app::App& app);
// Builds the Zozi over the registered History and the mesh sink.
std::shared_ptr<Zozi> manage_zozi_state(app::App& app);

// The connection hooks of the Radio: the pump and the history's close, finding the Zozi in
// the registry when a connection needs it (it is built after the Radio).
void attach_mesh_hooks(radio::RadioEnv& env, app::App& app);
// The same over any lookup of the Zozi (null: no mesh side for that connection).
void attach_mesh_hooks(radio::RadioEnv& env, std::function<std::shared_ptr<Zozi>()> find_zozi);

}  // namespace vantrel::zozi
