// The interface commands that write settings and read them over the mesh: apply_changes (with a
// "remote-settings" event after a write to a remote node), read_remote (with its
// "remote-progress" events), device_action and get_extras.
#pragma once

#include "app/dispatcher.h"

namespace vantrel::changes {

void register_settings_commands(app::CommandTable& table);

}  // namespace vantrel::changes
