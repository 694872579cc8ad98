// The Radio as a managed state.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "radio/radio.h"

namespace vantrel::setup {

// Makes the Radio (not connected) on the shared runtime, emitting "radio" events through the
// app's shell and finding the Discovery among the managed states, and registers it. `wire`, when
// given, adds hooks of later steps to the radio's environment before the Radio is made.
std::shared_ptr<radio::Radio> manage_radio_state(
    app::App& app, const std::function<void(radio::RadioEnv&)>& wire = {});

}  // namespace vantrel::setup
