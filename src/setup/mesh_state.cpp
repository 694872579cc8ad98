/*
 * Builds the stored history and the live mesh state on top of it, then ties both to the radio.
 * Mesh events fan out to the page, the survey and engine cells, and the position state. The order
 * of registration matters: the History and the position state are looked up once, while the Zozi
 * is built. The radio hooks instead look up the Zozi when they run.
 */
#include "setup/mesh_state.h"

#include <filesystem>

#include "delivery/rebroadcast.h"
#include "platform/credential_store.h"
#include "position/position.h"
#include "runtime/runtime.h"
#include "vault/application_id.h"
#include "zozi/pump.h"

namespace vantrel::setup {

namespace {

// The watcher's view of the mesh state: its open store, radio and sink while it lives.
std::function<std::optional<delivery::RebroadcastTarget>()> rebroadcast_target(
    std::weak_ptr<zozi::Zozi> mesh) {
    // Locked anew on each call, so the watcher sees the store and radio current at that moment and
    // gets nullopt once the mesh state is gone.
    return [mesh]() -> std::optional<delivery::RebroadcastTarget> {
        const auto held = mesh.lock();
        if (!held) return std::nullopt;
        return delivery::RebroadcastTarget{zozi::current_store(*held->history),
                                           zozi::current_store_radio(*held->history), held->sink,
                                           static_cast<std::int64_t>(held->now_ms())};
    };
}

}  // namespace

std::shared_ptr<zozi::History> manage_history_state(app::App& app) {
    // No shell, no data folder and an empty one all lead to the temporary folder, where the
    // history then lies in "vantrel-mesh/history".
    std::filesystem::path base = app.shell ? app.shell->data_dir().value_or("") : "";
    if (base.empty()) base = std::filesystem::temp_directory_path() / "vantrel-mesh";
    auto& rt = runtime::shared_runtime();
    auto history = std::make_shared<zozi::History>(
        base / "history",
        zozi::HistoryEnv{platform::system_credential_store(), vault::kApplicationId, rt.executor(),
                         rt.clock_ptr(), zozi::ZoziTiming{}});
    zozi::storage_open(*history);
    app.states.manage(history);
    return history;
}

std::shared_ptr<zozi::Zozi> manage_zozi_state(app::App& app) {
    auto history = app.states.get<zozi::History>();
    std::weak_ptr<app::Shell> shell = app.shell;
    auto cells = app.states.get<MeshSinkCells>();
    // Cells registered earlier are reused; otherwise new ones are registered, so that later
    // lookups find the same cells this fan-out was built from.
    if (!cells) {
        cells = std::make_shared<MeshSinkCells>();
        app.states.manage(cells);
    }
    zozi::MeshSinks sinks;
    sinks.page = EventSink([shell](std::string_view event, JsonPayload data) {
        if (auto s = shell.lock()) s->emit(event, std::move(data));
    });
    sinks.survey = cells->survey;
    sinks.engine = cells->engine;
    // The radio's own position reports reach the position state built before the Zozi.
    if (std::weak_ptr<position::PositionState> positions =
            app.states.get<position::PositionState>();
        !positions.expired()) {
        // Set only if a position state exists by now; one registered later gets no reports from
        // this sink. The weak reference drops reports once that state has ended.
        sinks.positions = [positions](proto::Position position) {
            if (auto p = positions.lock()) position::push_radio_position(*p, position);
        };
    }
    auto mesh =
        std::make_shared<zozi::Zozi>(std::move(history), zozi::mesh_event_fanout(std::move(sinks)),
                                     runtime::shared_runtime().clock_ptr());
    app.states.manage(mesh);
    return mesh;
}

void attach_mesh_hooks(radio::RadioEnv& env,
                       std::function<std::shared_ptr<zozi::Zozi>()> find_zozi) {
    // Copied out so that the hook stored in env doesn't refer back to env.
    runtime::Executor executor = env.executor;
    env.start_pump = [find_zozi, executor](std::shared_ptr<radio::Session> session,
                                           radio::PumpQueue::Receiver queue) {
        // Without a Zozi neither task starts, and the queue and session are simply let go.
        auto mesh = find_zozi();
        if (!mesh) return;
        // The log line subscription is taken here, before the pump is spawned and while session is
        // still valid; the second spawn moves session away, so the two can't be swapped.
        runtime::spawn(
            executor,
            delivery::watch_rebroadcasts(session->log_lines.subscribe(), rebroadcast_target(mesh)),
            "delivery watcher");
        runtime::spawn(executor, zozi::radio_event_pump(std::move(queue), mesh, std::move(session)),
                       "event pump");
    };
    // Uses the mesh state's own clock and sink, and does nothing if there is no Zozi.
    env.close_history = [find_zozi] {
        auto mesh = find_zozi();
        if (!mesh) return;
        zozi::close_listening(*mesh->history, static_cast<std::int64_t>(mesh->now_ms()),
                              mesh->sink);
    };
}

void attach_mesh_hooks(radio::RadioEnv& env, app::App& app) {
    // The hooks keep this plain pointer, so the app must outlive them.
    app::App* registry = &app;
    attach_mesh_hooks(env, [registry] { return registry->states.get<zozi::Zozi>(); });
}

}  // namespace vantrel::setup
