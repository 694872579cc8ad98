/*
 * Ties the radio's interface commands to its functions and builds the Radio they act on. Each
 * handler only forwards its arguments: the async ones move the shared pointer into the task they
 * return, so the Radio lives while the task holds it. manage_radio_state fills the environment in
 * steps and then moves it into the Radio, so hooks must be in place before that.
 */
#include "radio_commands/radio_commands.h"

#include "radio_commands/raw_commands.h"
#include "zozi_commands/zozi_commands.h"

namespace vantrel::radio {

using app::Arg;
using vantrel::Json;
using app::State;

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
    register_raw_commands(table);
}

std::shared_ptr<Radio> manage_radio_state(app::App& app,
                                          const std::function<void(RadioEnv&)>& wire) {
    // The event's text goes on as it stands, so its member order reaches the page.
    std::weak_ptr<app::Shell> shell = app.shell;
    // The shell is held weakly: the Radio doesn't keep it alive, and an event that comes after it
    // is gone is dropped.
    auto emit = [shell](const std::string& text) {
        if (auto s = shell.lock()) s->emit("radio", JsonText{text});
    };
    app::App* registry = &app;
    // The Discovery is looked up at each call, not here, so it may be registered later. The raw
    // pointer needs the app to outlive this callback.
    auto env = system_radio_env(
        std::move(emit), [registry] { return registry->states.get<discovery::Discovery>(); });
    zozi::attach_mesh_hooks(env, app);
    // Runs after the mesh hooks are attached, so it sees them and can still change them.
    if (wire) wire(env);
    auto radio = std::make_shared<Radio>(std::move(env));
    app.states.manage(radio);
    return radio;
}

}  // namespace vantrel::radio
