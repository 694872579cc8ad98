// The command-line commands of the interface: run_command, the command box's line.
#pragma once

#include "app/dispatcher.h"

namespace vantrel::cli {

void register_cli_commands(app::CommandTable& table);

}  // namespace vantrel::cli
