/*
 * Assembles the environment the device discovery runs in, starts its background loop and registers
 * the Discovery which that loop shares with the rest of the app.
 */
#include "setup/discovery_state.h"

#include "platform/drive_mount.h"
#include "runtime/runtime.h"

namespace vantrel::setup {

std::shared_ptr<discovery::Discovery> manage_discovery_state(app::App& app) {
    // Held weakly so that the sink doesn't keep the shell alive; events after its end are dropped.
    std::weak_ptr<app::Shell> shell = app.shell;
    EventSink emit([shell](std::string_view type, JsonPayload payload) {
        if (auto s = shell.lock()) s->emit(type, std::move(payload));
    });
    auto env = discovery::system_discovery_env(app.executor, runtime::shared_runtime().clock_ptr(),
                                               app.shell->data_dir(), std::move(emit));
    // Must come before env is moved into its const shared copy below. Both functions are replaced
    // together, even if one of them is empty.
    if (auto sources = app.states.get<DeviceSources>()) {
        env.list_ports = sources->list_ports;
        env.scan_drives = sources->scan_drives;
    }
    auto d = std::make_shared<discovery::Discovery>();
    discovery::spawn_discovery_loop(
        d, std::make_shared<const discovery::DiscoveryEnv>(std::move(env)));
    app.states.manage(d);
    if (!app.states.get<platform::DriveMounter>()) app.states.manage(platform::udisks_mounter());
    return d;
}

}  // namespace vantrel::setup
