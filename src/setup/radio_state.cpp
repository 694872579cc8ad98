#include "setup/radio_state.h"

#include "discovery/discovery.h"
#include "setup/mesh_state.h"

namespace vantrel::setup {

std::shared_ptr<radio::Radio> manage_radio_state(
    app::App& app, const std::function<void(radio::RadioEnv&)>& wire) {
    // The event's text goes on as it stands, so its member order reaches the page.
    std::weak_ptr<app::Shell> shell = app.shell;
    auto emit = [shell](const std::string& text) {
        if (auto s = shell.lock()) s->emit("radio", JsonText{text});
    };
    app::App* registry = &app;
    auto env = radio::system_radio_env(
        std::move(emit), [registry] { return registry->states.get<discovery::Discovery>(); });
    attach_mesh_hooks(env, app);
    if (wire) wire(env);
    auto radio = std::make_shared<radio::Radio>(std::move(env));
    app.states.manage(radio);
    return radio;
}

}  // namespace vantrel::setup
