// The interface commands of the diagnostics: diagnostics_run and diagnostics_fix on the
// computer, radio_checks and node_checks on the connected radio.
#pragma once

#include <memory>

#include "app/app.h"
#include "app/dispatcher.h"
#include "diagnostics/computer.h"

namespace vantrel::diagnostics {

// diagnostics_run takes the ComputerEnv state ("computer"); the checks take "zozi" and "radio".
void register_diagnostics_commands(app::CommandTable& table);

}  // namespace vantrel::diagnostics
