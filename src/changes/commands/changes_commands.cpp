/*
 * Shows queued changes or one device action as Meshtastic command lines, without applying them.
 * For a change set the coroutine needs a connected session, resolves the destination against the
 * radio's own node number, fetches the settings known for that target and hands them to the line
 * builder with the choice of masked or shown keys. The line for an action needs no session and is
 * built from its arguments alone.
 */
#include "changes/commands/changes_commands.h"

#include <nlohmann/json.hpp>

#include "changes/cli_lines.h"
#include "changes/commands/settings_commands.h"
#include "changes/destination.h"
#include "radio/radio.h"
#include "util/shell_quote.h"

namespace vantrel::changes {

namespace {

runtime::Task<Result<Json>> cli_commands(std::shared_ptr<radio::Radio> radio,
                                         std::optional<std::uint32_t> dest, ChangeSet set,
                                         std::optional<bool> reveal) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto asking = radio::session_own_node_num(session);
    const auto own = co_await std::move(asking);
    // A dest equal to the radio's own number becomes none here, so its lines carry no destination
    // option.
    const auto target = effective_destination(dest, own);
    // Without known settings (a node never read, or the radio gone meanwhile) every channel
    // reads as new and the owner as not known.
    auto looking = radio_settings_for(radio, target);
    auto found = co_await std::move(looking);
    const RadioSettings settings = found ? std::move(*found) : RadioSettings{};
    Json lines = Json::array();
    // A missing reveal counts as false: keys stay masked unless the caller sends true.
    const Secrets secrets = reveal.value_or(false) ? Secrets::shown : Secrets::masked;
    for (auto& line : changes_to_cli_lines(set, settings, target, secrets))
        lines.push_back(std::move(line));
    co_return lines;
}

}  // namespace

std::string action_cli_line(std::optional<std::uint32_t> dest, DeviceAction action) {
    return "meshtastic" + dest_option_suffix(dest) + " " +
           std::string(device_action_option(action));
}

void register_changes_commands(app::CommandTable& table) {
    table.async("cli_commands", &cli_commands, app::State<radio::Radio>{"radio"},
                app::OptArg<std::uint32_t>{"dest"}, app::Arg<ChangeSet>{"changes"},
                app::OptArg<bool>{"reveal"});
    table.sync("action_cli", &action_cli_line, app::OptArg<std::uint32_t>{"dest"},
               app::Arg<DeviceAction>{"action"});
    register_settings_commands(table);
}

}  // namespace vantrel::changes
