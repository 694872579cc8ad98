// The Radio as a managed state.
#pragma once

#include <memory>

#include "app/app.h"
#include "radio/radio.h"

namespace vantrel::setup {

// Makes the Radio (not connected) on the shared runtime, emitting "radio" events through the
// app's shell and finding the Discovery among the managed states, and registers it.
std::shared_ptr<radio::Radio> manage_radio_state(app::App& app);

}  // namespace vantrel::setup
