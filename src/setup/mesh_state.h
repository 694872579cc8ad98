// The mesh side of the application: the History (opened at start-up) and the Zozi with its mesh
// sink as managed states, and the hooks through which a radio connection reaches them.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "radio/radio.h"
#include "runtime/set_once.h"
#include "zozi/fanout.h"
#include "zozi/zozi.h"

namespace vantrel::setup {

// The two cells the setup step makes before the Zozi, kept among the managed states so that
// the steps that build the survey state and the engine can fill them.
struct MeshSinkCells {
    std::shared_ptr<runtime::SetOnceCell<zozi::SurveyRecorder>> survey =
        std::make_shared<runtime::SetOnceCell<zozi::SurveyRecorder>>();
    std::shared_ptr<runtime::SetOnceCell<zozi::ScriptTriggers>> engine =
        std::make_shared<runtime::SetOnceCell<zozi::ScriptTriggers>>();
};

// Builds the History on the data folder's "history" and opens its storage; never fails.
std::shared_ptr<zozi::History> manage_history_state(app::App& app);
// Builds the Zozi over the registered History and the mesh sink, whose cells are the
// registered MeshSinkCells (made here when there are none).
std::shared_ptr<zozi::Zozi> manage_zozi_state(app::App& app);

// The connection hooks of the Radio: the pump and the history's close, finding the Zozi in
// the registry when a connection needs it (it is built after the Radio).
void attach_mesh_hooks(radio::RadioEnv& env, app::App& app);
// The same over any lookup of the Zozi (null: no mesh side for that connection).
void attach_mesh_hooks(radio::RadioEnv& env,
                       std::function<std::shared_ptr<zozi::Zozi>()> find_zozi);

}  // namespace vantrel::setup
