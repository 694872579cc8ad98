/*
 * Binds command names to the logbook and serial monitor functions. Each entry pairs a lambda with
 * descriptors, in the order of its parameters, that say where every argument comes from: shared
 * state, the app handle or a named argument. The lambdas hold little logic; they pass values on
 * and turn results into replies. A reader at the end converts the JSON form of logbook lines
 * before the add command sees them.
 */
#include "logbook/commands/logbook_commands.h"

#include <optional>

#include "json/json_arguments.h"

namespace vantrel::logbook {

using app::Arg;
using app::OptArg;
using app::State;

void register_logbook_commands(app::CommandTable& table) {
    table.sync(
        "logbook_status",
        [](std::shared_ptr<Logbook> lb) {
            return logbook_status_json(logbook_status_snapshot(*lb));
        },
        State<Logbook>{"lb"});
    table.sync(
        "logbook_set",
        [](std::shared_ptr<Logbook> lb, bool enabled) -> Result<JsonText> {
            // A failure returns here, so the status is sent only after a successful change and
            // already shows it.
            VANTREL_TRY(logbook_set_enabled(*lb, enabled));
            return logbook_status_json(logbook_status_snapshot(*lb));
        },
        State<Logbook>{"lb"}, Arg<bool>{"enabled"});
    table.sync(
        "logbook_add",
        [](std::shared_ptr<Logbook> lb, LogbookLines lines) {
            return logbook_add_lines(*lb, lines.pairs);
        },
        State<Logbook>{"lb"}, Arg<LogbookLines>{"lines"});
    table.off_lane(
        "logbook_read",
        [](std::shared_ptr<Logbook> lb, std::int64_t id) -> Result<JsonText> {
            return lines_json(VANTREL_TRY_VALUE(logbook_read(*lb, id)));
        },
        State<Logbook>{"lb"}, Arg<std::int64_t>{"id"});
    // A missing id is passed on as an empty optional, leaving its meaning to logbook_delete_files.
    // The reply is the status after the deletion.
    table.off_lane(
        "logbook_delete",
        [](std::shared_ptr<Logbook> lb, std::optional<std::int64_t> id) -> Result<JsonText> {
            VANTREL_TRY(logbook_delete_files(*lb, id));
            return logbook_status_json(logbook_status_snapshot(*lb));
        },
        State<Logbook>{"lb"}, OptArg<std::int64_t>{"id"});
}

void register_serial_monitor_commands(app::CommandTable& table) {
    table.async(
        "serial_monitor_start",
        [](std::shared_ptr<SerialMonitor> monitor, std::shared_ptr<radio::Radio> radio,
           app::App& app, std::string port, std::uint32_t baud) {
            // The callback is handed to the monitor and may be called after this command has
            // returned. It therefore keeps a weak pointer instead of the `app` reference: it
            // doesn't keep the shell alive, and payloads are dropped once the shell is gone.
            std::weak_ptr<app::Shell> shell = app.shell;
            MonitorEmit emit = [shell](JsonText payload) {
                if (auto s = shell.lock()) s->emit("serialMonitor", std::move(payload));
            };
            return serial_monitor_start(std::move(monitor), std::move(radio), std::move(port), baud,
                                        std::move(emit));
        },
        State<SerialMonitor>{"m"}, State<radio::Radio>{"radio"}, app::AppHandle{},
        Arg<std::string>{"port"}, Arg<std::uint32_t>{"baud"});
    table.sync(
        "serial_monitor_stop",
        [](std::shared_ptr<SerialMonitor> monitor) { stop_monitor(*monitor); },
        State<SerialMonitor>{"m"});
    table.sync(
        "serial_monitor_write",
        [](std::shared_ptr<SerialMonitor> monitor, std::string text,
           std::optional<std::string> newline) {
            return serial_monitor_write(*monitor, text, newline);
        },
        State<SerialMonitor>{"m"}, Arg<std::string>{"text"}, OptArg<std::string>{"newline"});
}

}  // namespace vantrel::logbook

namespace vantrel::app {

// All or nothing: the first bad pair fails the whole argument, so no partial list reaches the
// logbook. An empty array is accepted and gives no lines.
Result<logbook::LogbookLines> ArgReader<logbook::LogbookLines>::read(const Json& v) {
    if (!v.is_array()) return json::argument_type_error(v, "a sequence");
    logbook::LogbookLines lines;
    lines.pairs.reserve(v.size());
    for (const Json& pair : v) {
        if (!pair.is_array()) return json::argument_type_error(pair, "a tuple of size 2");
        // Extra elements are refused as well as missing ones: [["radio","hi"],["x"]] fails at its
        // second entry with "invalid length 1, expected a tuple of size 2".
        if (pair.size() != 2)
            return fail("invalid length " + std::to_string(pair.size()) +
                        ", expected a tuple of size 2");
        // Both elements go through the ordinary string reader, so a wrong type inside a pair gives
        // the same error as for a plain string argument.
        auto source = VANTREL_TRY_VALUE(ArgReader<std::string>::read(pair[0]));
        auto text = VANTREL_TRY_VALUE(ArgReader<std::string>::read(pair[1]));
        lines.pairs.emplace_back(std::move(source), std::move(text));
    }
    return lines;
}

}  // namespace vantrel::app
