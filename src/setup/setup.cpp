#include "setup/setup.h"

#include <cstdlib>
#include <span>

#include "app/app_commands.h"
#include "app/shell.h"
#include "backup/commands/backup_commands.h"
#include "backup/commands/share_channels.h"
#include "changes/commands/changes_commands.h"
#include "changes/remote_reply.h"
#include "cli/commands/cli_commands.h"
#include "diagnostics/commands/conn_test_commands.h"
#include "diagnostics/commands/diag_file_commands.h"
#include "diagnostics/commands/diagnostics_commands.h"
#include "discovery/commands/discovery_commands.h"
#include "firmware/commands/firmware_commands.h"
#include "firmware/firmware.h"
#include "firmware/flash_env.h"
#include "logbook/commands/logbook_commands.h"
#include "maps/builds.h"
#include "maps/commands/maps_commands.h"
#include "maps/library.h"
#include "pipe/handler.h"
#include "position/commands/position_commands.h"
#include "radio/commands/radio_commands.h"
#include "radio/commands/support_commands.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "script/commands/script_commands.h"
#include "setup/discovery_state.h"
#include "setup/logbook_state.h"
#include "setup/mesh_state.h"
#include "setup/position_state.h"
#include "setup/radio_state.h"
#include "setup/script_state.h"
#include "setup/survey_state.h"
#include "survey/commands/survey_commands.h"
#include "zozi/commands/mesh_extra_commands.h"
#include "zozi/commands/message_commands.h"
#include "zozi/commands/node_commands.h"
#include "zozi/commands/storage_commands.h"
#include "zozi/zozi.h"

namespace vantrel::setup {

using app::App;
using app::CommandTable;

namespace {

// One setup step: builds a subsystem's managed states (registered with app.states), starts its
// long-lived tasks on app.executor and adds its commands. A step may look up the states of the
// steps before it, never of those after it.
using SetupStep = Status (*)(App& app, CommandTable& commands);

Status setup_app_commands(App&, CommandTable& commands) {
    app::register_app_commands(commands);
    return {};
}

// Before the radio: a serial connection holds its port in the Discovery.
Status setup_discovery(App& app, CommandTable& commands) {
    manage_discovery_state(app);
    discovery::register_discovery_commands(commands);
    return {};
}

// The radio's console lines go to the logbook, which is found when a line arrives.
Status setup_radio(App& app, CommandTable& commands) {
    manage_radio_state(app, [&app](radio::RadioEnv& env) { attach_logbook_hook(env, app); });
    radio::register_radio_commands(commands);
    radio::register_support_commands(commands);
    return {};
}

Status setup_history(App& app, CommandTable& commands) {
    manage_history_state(app);
    zozi::register_storage_commands(commands, location_stopper);
    return {};
}

// After the storage has been opened: the logbook shares the History's storage.
Status setup_logbook(App& app, CommandTable& commands) {
    manage_logbook_state(app);
    logbook::register_logbook_commands(commands);
    manage_serial_monitor_state(app);
    logbook::register_serial_monitor_commands(commands);
    return {};
}

// After the radio, whose state channel the radio position task follows; before the Zozi, whose
// mesh sink hands the radio's own position reports to it.
Status setup_positions(App& app, CommandTable& commands) {
    manage_position_state(app);
    position::register_position_commands(commands);
    return {};
}

// The two set-once cells come first: the Zozi's mesh sink reads the survey state and the
// script engine through them, and both are built after it.
Status setup_zozi(App& app, CommandTable& commands) {
    app.states.manage(std::make_shared<MeshSinkCells>());
    manage_zozi_state(app);
    zozi::register_mesh_extra_commands(commands);
    zozi::register_message_commands(commands);
    zozi::register_node_commands(commands);
    return {};
}

// After the Zozi, whose mesh sink hands "heard" events to the survey through its cell.
Status setup_surveys(App& app, CommandTable& commands) {
    manage_survey_state(app);
    survey::register_survey_commands(commands);
    return {};
}

Status setup_changes(App&, CommandTable& commands) {
    changes::register_changes_commands(commands);
    return {};
}

Status setup_backups(App&, CommandTable& commands) {
    backup::register_backup_commands(commands);
    backup::register_channel_sharing_commands(commands);
    return {};
}

// After the mesh state: command lines run on the connected radio and the Zozi.
Status setup_cli(App&, CommandTable& commands) {
    cli::register_cli_commands(commands);
    return {};
}

// Last: the engine reads the Zozi and the Radio, and the mesh sink reaches it through its cell.
Status setup_scripts(App& app, CommandTable& commands) {
    manage_script_engine(app);
    script::register_script_commands(commands);
    return {};
}

// The offline map library in the data folder's "maps" folder (not created until a map comes);
// a map folder that can't be read leaves the list empty. Downloads go to the public map builds
// unless a host registered its own service (the tests' loopback server).
Status setup_maps(App& app, CommandTable& commands) {
    const auto data = app.shell->data_dir();
    auto maps = std::make_shared<maps::Maps>(data ? *data / "maps" : std::filesystem::path());
    // The start never waits for a map: the folder is read on the blocking pool, each file
    // within the library's limits, and the map serves tiles once that reload is done.
    runtime::shared_runtime().post_blocking([maps] { (void)maps::reload_maps(*maps); });
    app.states.manage(maps);
    if (!app.states.get<maps::MapDownloads>())
        app.states.manage(std::make_shared<maps::MapDownloads>());
    maps::register_maps_commands(commands);
    return {};
}

// The computer diagnostics look at this machine unless a host registered its own places.
Status setup_diagnostics(App& app, CommandTable& commands) {
    if (!app.states.get<diagnostics::ComputerEnv>())
        app.states.manage(
            std::make_shared<diagnostics::ComputerEnv>(diagnostics::system_computer_env()));
    diagnostics::register_diagnostics_commands(commands);
    diagnostics::register_diag_file_commands(commands);
    diagnostics::register_conn_test_commands(commands);
    return {};
}

// The firmware catalogue and downloads, in the firmware folder, unless a host registered its
// own places (the tests' loopback servers). The shipped files lie in "resources" beside the
// executable.
Status setup_firmware(App& app, CommandTable& commands) {
    if (!app.states.get<firmware::Firmware>()) {
        auto fw = std::make_shared<firmware::Firmware>();
        fw->folder = firmware::resolve_firmware_folder(
            app.shell->data_dir(), [](std::string_view name) -> std::optional<std::string> {
                const char* v = std::getenv(std::string(name).c_str());
                if (!v) return std::nullopt;
                return std::string(v);
            });
        fw->resources = firmware::shipped_resources_folder();
        app.states.manage(fw);
    }
    // The flash reaches the device list, the radio and the backups folder of the steps before.
    if (!app.states.get<firmware::FlashEnv>()) {
        auto env = std::make_shared<firmware::FlashEnv>(firmware::system_flash_env());
        std::weak_ptr<app::Shell> shell = app.shell;
        env->sink = EventSink([shell](std::string_view type, JsonPayload payload) {
            if (auto s = shell.lock()) s->emit(type, std::move(payload));
        });
        env->clock = runtime::shared_runtime().clock_ptr();
        env->firmware = app.states.get<firmware::Firmware>();
        env->discovery = app.states.get<discovery::Discovery>();
        env->radio = app.states.get<radio::Radio>();
        env->backups_folder = app::backups_dir(app);
        app.states.manage(env);
    }
    firmware::register_firmware_commands(commands);
    return {};
}

// Last: the command pipe for the vantrel command and for a second start of the program, which
// asks this one to show its window (for the hosts that register ServeCommandPipe). Without the pipe
// (another Vantrel holds it, or there is no runtime folder) the program runs on and logs why.
Status setup_pipe(App& app, CommandTable&) {
    if (!app.states.get<ServeCommandPipe>()) return {};
    auto radio = app.states.get<radio::Radio>();
    auto mesh = app.states.get<zozi::Zozi>();
    if (!radio) return fail("The command pipe needs the radio state");
    std::weak_ptr<app::Shell> shell = app.shell;
    // As after the page's own writes: the node's settings as this connection now knows them.
    auto tell = [shell](const radio::RemoteSettings& known) {
        auto s = shell.lock();
        if (!s) return;
        if (auto text = changes::remote_settings_text(known); text.ok())
            s->emit("remote-settings", JsonText{std::move(*text)});
    };
    auto commands =
        pipe::command_request_handler(radio->state.subscribe(), std::move(mesh), std::move(tell));
    auto handler = pipe::app_request_handler(
        [shell] {
            if (auto s = shell.lock()) s->show_main_window();
        },
        std::move(commands));
    pipe::spawn_ipc_server(app.executor, std::move(handler));
    return {};
}

// The steps in the order their states depend on one another. A subsystem joins the application
// by adding its step here (the discovery loop, then the radio session, the mesh state, ...).
constexpr SetupStep kSteps[] = {
    setup_app_commands, setup_discovery, setup_radio,   setup_history,
    setup_logbook,      setup_positions, setup_zozi,    setup_surveys,
    setup_changes,      setup_backups,   setup_cli,     setup_maps,
    setup_diagnostics,  setup_firmware,  setup_scripts, setup_pipe,
};

}  // namespace

// The off-lane pool: a few slow commands at once (a map list, an export, a long survey's
// samples), the rest waiting their turn; past the queue's bound a request is answered busy.
constexpr std::size_t kOffLaneThreads = 4;
constexpr std::size_t kOffLaneQueue = 256;

Result<Application> setup_app(std::shared_ptr<app::Shell> shell, runtime::Executor executor,
                              const std::function<void(App&)>& prepare) {
    auto app = std::make_shared<App>();
    app->shell = std::move(shell);
    app->executor = std::move(executor);
    app->off_lane = std::make_shared<runtime::WorkerPool>(kOffLaneThreads, kOffLaneQueue);
    if (prepare) prepare(*app);
    auto commands = std::make_shared<CommandTable>();
    for (SetupStep step : std::span(kSteps)) VANTREL_TRY(step(*app, *commands));
    return Application{std::move(app), std::move(commands)};
}

std::size_t end_application(const Application& application) {
    if (!application.app) return 0;
    App& app = *application.app;
    const std::size_t still_running = app.off_lane ? app.off_lane->abandon() : 0;
    if (auto radio = app.states.get<radio::Radio>()) runtime::block_on(radio::end_radio(radio));
    if (auto history = app.states.get<zozi::History>())
        zozi::close_listening(*history, runtime::shared_runtime().clock().unix_ms());
    return still_running;
}

}  // namespace vantrel::setup
