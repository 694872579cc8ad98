// The interface commands of the radio connection and the Radio managed state.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "app/dispatcher.h"
#include "radio/radio.h"

namespace vantrel::radio {

// connect, disconnect, radio_snapshot, radio_set_no_nodes and the raw commands, on the state
// key "radio".
void register_radio_commands(app::CommandTable& table);

// Makes the Radio (not connected) on the shared runtime, emitting "radio" events through the
// app's shell and finding the Discovery among the managed states, and registers it. `wire`
// adds the hooks of the subsystems built after it.
std::shared_ptr<Radio> manage_radio_state(app::App& app,
                                          const std::function<void(RadioEnv&)>& wire = {});

}  // namespace vantrel::radio
