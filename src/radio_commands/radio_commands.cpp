#include "radio_commands/radio_commands.h"

#include "json/json_parse.h"
#include "log/log.h"

namespace vantrel::radio {

using app::Arg;
using vantrel::Json;
using app::State;

namespace {
const log::Target lg{"vantrel_zozi_lib::radio"};
}

void register_radio_commands(app::CommandTable& table) {
    table.async(
        "connect",
        [](std::shared_ptr<Radio> radio, Json target) { return connect(std::move(radio), std::move(target)); },
        State<Radio>{"radio"}, Arg<Json>{"target"});
    table.async(
        "disconnect", [](std::shared_ptr<Radio> radio) { return disconnect(std::move(radio)); },
        State<Radio>{"radio"});
    table.async(
        "radio_snapshot",
        [](std::shared_ptr<Radio> radio) { return radio_snapshot(std::move(radio)); },
        State<Radio>{"radio"});
    table.sync(
        "radio_set_no_nodes",
        [](std::shared_ptr<Radio> radio, bool on) { radio_set_no_nodes(*radio, on); },
        State<Radio>{"radio"}, Arg<bool>{"on"});
}

std::shared_ptr<Radio> manage_radio_state(app::App& app) {
    // The shell takes a value tree, whose keys come out in byte order: the event's own member
    // order is kept only where the text itself is passed on.
    std::weak_ptr<app::Shell> shell = app.shell;
    auto emit = [shell](const std::string& text) {
        auto s = shell.lock();
        if (!s) return;
        auto value = json::parse_json_text(text);
        if (!value) {
            lg.warn("radio event not sent: {}", value.error().cause);
            return;
        }
        s->emit("radio", std::move(*value));
    };
    app::App* registry = &app;
    auto radio = std::make_shared<Radio>(system_radio_env(
        std::move(emit), [registry] { return registry->states.get<discovery::Discovery>(); }));
    app.states.manage(radio);
    return radio;
}

}  // namespace vantrel::radio
