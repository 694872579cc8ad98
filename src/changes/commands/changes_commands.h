// The interface commands that show queued setting changes and device actions as command lines.
#pragma once

#include "app/dispatcher.h"
#include "changes/change.h"
#include "changes/device_action.h"

namespace vantrel::app {

template <>
struct ArgReader<changes::ChangeSet> {
    static Result<changes::ChangeSet> read(const Json& v) {
        return changes::change_set_from_json(v);
    }
};
template <>
struct ArgReader<changes::DeviceAction> {
    static Result<changes::DeviceAction> read(const Json& v) {
        return changes::device_action_from_json(v);
    }
};

}  // namespace vantrel::app

namespace vantrel::changes {

// cli_commands ("radio", "dest", "changes": the lines of the change set for the destination)
// and action_cli ("dest", "action": one line); and the commands that write and read settings
// (settings_commands.h).
void register_changes_commands(app::CommandTable& table);

// "meshtastic" and the destination option for any given `dest`, then the action's option.
std::string action_cli_line(std::optional<std::uint32_t> dest, DeviceAction action);

}  // namespace vantrel::changes
