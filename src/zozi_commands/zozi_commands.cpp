/*
 * Builds the long-lived mesh states, routes mesh events to their receivers and connects the
 * radio's hooks to them. `manage_history_state` has to run before `manage_zozi_state`, which takes
 * the History from the registry. The hooks look the Zozi up each time they run, so they can be
 * installed before it exists.
 */
#include "zozi_commands/zozi_commands.h"

#include "json/json_text.h"
#include "platform/credential_store.h"
#include "runtime/runtime.h"
#include "vault/application_id.h"
#include "zozi/pump.h"
#include "zozi/send.h"

namespace vantrel::zozi {

EventSink mesh_event_fanout(MeshSinks sinks) {
    return EventSink([sinks = std::move(sinks)](std::string_view type, JsonPayload data) {
        if (type == "heard") {
            // The return below applies even without a survey sink, so "heard" never reaches the
            // scripts or the page.
            if (sinks.survey) sinks.survey(type, std::move(data));
            return;
        }
        if (type == "selfPosition" && sinks.positions) {
            sinks.positions(type, std::move(data));
            return;
        }
        // The data is passed as a copy here because the page still needs it; the last use below
        // moves it.
        if (sinks.script_triggers) sinks.script_triggers(type, data);
        if (!sinks.page) return;
        std::string text = R"({"type":)";
        json::append_string(text, type);
        text += R"(,"data":)";
        // The payload is inserted as finished JSON text, so data {"a":1} of type "x" gives
        // {"type":"x","data":{"a":1}}.
        text += json::payload_text(std::move(data));
        text += '}';
        sinks.page("zozi", JsonText{std::move(text)});
    });
}

std::shared_ptr<History> manage_history_state(app::App& app) {
    std::filesystem::path base = app.shell ? app.shell->data_dir().value_or("") : "";
    // Without a shell or a data folder the history goes under the system's temporary folder.
    if (base.empty()) base = std::filesystem::temp_directory_path() / "vantrel-mesh";
    auto& rt = runtime::shared_runtime();
    auto history = std::make_shared<History>(
        base / "history", HistoryEnv{platform::system_credential_store(), vault::kApplicationId,
                                     rt.executor(), rt.clock_ptr(), ZoziTiming{}});
    // A failure is kept in the History's `last_error` and doesn't stop the state from being
    // registered.
    storage_open(*history);
    app.states.manage(history);
    return history;
}

std::shared_ptr<Zozi> manage_zozi_state(app::App& app) {
    auto history = app.states.get<History>();
    // The sink lives as long as the Zozi, so it holds the shell weakly and doesn't prolong its
    // life. Events that come after the shell is gone are dropped.
    std::weak_ptr<app::Shell> shell = app.shell;
    MeshSinks sinks;
    sinks.page = EventSink([shell](std::string_view event, JsonPayload data) {
        if (auto s = shell.lock()) s->emit(event, std::move(data));
    });
    // The survey recorder, the position sources and the script triggers join here.
    auto zozi = std::make_shared<Zozi>(std::move(history), mesh_event_fanout(std::move(sinks)),
                                       runtime::shared_runtime().clock_ptr());
    app.states.manage(zozi);
    return zozi;
}

void attach_mesh_hooks(radio::RadioEnv& env, std::function<std::shared_ptr<Zozi>()> find_zozi) {
    runtime::Executor executor = env.executor;
    env.start_pump = [find_zozi, executor](std::shared_ptr<radio::Session> session,
                                           radio::PumpQueue::Receiver queue) {
        auto zozi = find_zozi();
        if (!zozi) return;
        // The watcher gets only a weak pointer to the Zozi, while the pump holds a strong one. It
        // must be spawned first, since the pump's spawn moves `session` away.
        runtime::spawn(executor,
                       watch_rebroadcasts(session->log_lines.subscribe(), std::weak_ptr(zozi)),
                       "delivery watcher");
        runtime::spawn(executor, radio_event_pump(std::move(queue), zozi, std::move(session)),
                       "event pump");
    };
    env.close_history = [find_zozi] {
        auto zozi = find_zozi();
        if (!zozi) return;
        close_listening(*zozi->history, static_cast<std::int64_t>(zozi->now_ms()));
    };
}

void attach_mesh_hooks(radio::RadioEnv& env, app::App& app) {
    // The hook keeps a plain pointer, so the App must outlive the hooks.
    app::App* registry = &app;
    attach_mesh_hooks(env, [registry] { return registry->states.get<Zozi>(); });
}

}  // namespace vantrel::zozi
