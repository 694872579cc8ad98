/*
 * Binds the names of the connection commands to their functions, handing each the shared Radio and
 * its decoded arguments, and then lets register_raw_commands add its own to the same table.
 */
#include "radio/commands/radio_commands.h"

#include "radio/commands/raw_commands.h"

namespace vantrel::radio {

using app::Arg;
using app::State;
using vantrel::Json;

void register_radio_commands(app::CommandTable& table) {
    table.async(
        "connect",
        [](std::shared_ptr<Radio> radio, Json target) {
            return connect(std::move(radio), std::move(target));
        },
        State<Radio>{"radio"}, Arg<Json>{"target"});
    table.async(
        "disconnect", [](std::shared_ptr<Radio> radio) { return disconnect(std::move(radio)); },
        State<Radio>{"radio"});
    table.async(
        "radio_snapshot",
        [](std::shared_ptr<Radio> radio) { return radio_snapshot(std::move(radio)); },
        State<Radio>{"radio"});
    // Synchronous, unlike the others: the setter stores a flag and waits for nothing, so it
    // borrows the Radio instead of taking a share in it.
    table.sync(
        "radio_set_no_nodes",
        [](std::shared_ptr<Radio> radio, bool on) { radio_set_no_nodes(*radio, on); },
        State<Radio>{"radio"}, Arg<bool>{"on"});
    register_raw_commands(table);
}

}  // namespace vantrel::radio
