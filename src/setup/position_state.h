// The position state as a managed state: its "position" events through the app's shell, the
// registered Radio's state channel, the shared runtime's clock.
#pragma once

#include <memory>

#include "app/app.h"
#include "position/position.h"

namespace vantrel::setup {

std::shared_ptr<position::PositionState> manage_position_state(app::App& app);

}  // namespace vantrel::setup
