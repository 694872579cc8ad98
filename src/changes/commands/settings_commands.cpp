/*
 * Serves the commands that write settings and read them back from the connected radio or a node on
 * the mesh. A remote read reports its steps as events, stores its result in the radio's map under
 * a lock and returns it as text, so that later commands can use the settings without another read.
 * Applying changes passes the work on together with a callback that sends out the node's updated
 * settings.
 */
#include "changes/commands/settings_commands.h"

#include <nlohmann/json.hpp>

#include "app/shell.h"
#include "changes/actions.h"
#include "changes/apply.h"
#include "changes/commands/changes_commands.h"
#include "changes/remote_reply.h"
#include "radio/admin_request.h"
#include "radio/remote_read.h"
#include "radio/requests.h"

namespace vantrel::changes {

using app::AppHandle;
using app::Arg;
using app::OptArg;
using app::State;

namespace {

// The node number goes with every step, so a listener can tell which node's read has moved on.
void emit_remote_progress(app::Shell& shell, std::uint32_t node, std::string_view step) {
    Json payload = Json::object();
    payload["node"] = node;
    payload["step"] = std::string(step);
    shell.emit("remote-progress", std::move(payload));
}

runtime::Task<Result<JsonText>> read_remote(std::shared_ptr<app::Shell> shell,
                                            std::shared_ptr<radio::Radio> radio,
                                            std::uint32_t node) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    // The callback borrows shell and node from this coroutine's frame, which stays alive because
    // the read is awaited here.
    auto reading = radio::read_remote_settings(session, node, [&](std::string_view step) {
        if (shell) emit_remote_progress(*shell, node, step);
    });
    VANTREL_CO_TRY_ASSIGN(settings, co_await std::move(reading));
    {
        // The block releases the lock before the text is built. A repeated read replaces the
        // node's earlier entry, and a failed one returns above and leaves that entry as it was.
        auto guard = co_await radio->remote_lock.lock();
        radio->remote_settings.insert_or_assign(node, settings);
    }
    VANTREL_CO_TRY_ASSIGN(text, remote_settings_text(settings));
    co_return JsonText{std::move(text)};
}

runtime::Task<Result<Json>> get_extras(std::shared_ptr<radio::Radio> radio,
                                       std::optional<std::uint32_t> dest) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    // The reads below answer a failure as "no text", so a number that is no node is refused
    // first.
    if (dest) VANTREL_CO_TRY(radio::one_node(*dest));
    auto asking = radio::session_own_node_num(session);
    const auto own = co_await std::move(asking);
    // The own node number given as dest becomes none, so it is read as the connected radio and not
    // as a remote node.
    auto reading = radio::read_extras(session, effective_destination(dest, own));
    const radio::RadioExtras extras = co_await std::move(reading);
    Json reply = Json::object();
    // Null stands for a text that was not obtained; an empty text stays "", so the two can be told
    // apart.
    reply["canned"] = extras.canned_messages ? Json(*extras.canned_messages) : Json();
    reply["ringtone"] = extras.ringtone ? Json(*extras.ringtone) : Json();
    co_return reply;
}

}  // namespace

void register_settings_commands(app::CommandTable& table) {
    table.async(
        "apply_changes",
        [](app::App& app, std::shared_ptr<radio::Radio> radio, std::optional<std::uint32_t> dest,
           ChangeSet changes) {
            // A write to a remote node also sends "remote-settings": the node's settings as this
            // connection now knows them (its last read with the writes it acknowledged), so the
            // page shows what was written without asking the node again.
            auto tell = [shell = app.shell](const radio::RemoteSettings& known) {
                // The callback returns nothing, so a missing shell or a text that can't be built
                // drops the event without failing the write.
                if (!shell) return;
                if (auto text = remote_settings_text(known); text.ok())
                    shell->emit("remote-settings", JsonText{std::move(*text)});
            };
            return apply_changes(std::move(radio), dest, std::move(changes), std::move(tell));
        },
        AppHandle{}, State<radio::Radio>{"radio"}, OptArg<std::uint32_t>{"dest"},
        Arg<ChangeSet>{"changes"});
    table.async(
        "read_remote",
        [](app::App& app, std::shared_ptr<radio::Radio> radio, std::uint32_t node) {
            // The shell goes in as a shared pointer held by the coroutine, since the task goes on
            // after this lambda has returned.
            return read_remote(app.shell, std::move(radio), node);
        },
        AppHandle{}, State<radio::Radio>{"radio"}, Arg<std::uint32_t>{"node"});
    table.async("device_action", &run_device_action, State<radio::Radio>{"radio"},
                OptArg<std::uint32_t>{"dest"}, Arg<DeviceAction>{"action"});
    table.async("get_extras", &get_extras, State<radio::Radio>{"radio"},
                OptArg<std::uint32_t>{"dest"});
}

}  // namespace vantrel::changes
