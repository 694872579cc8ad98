/*
 * Builds the script engine, hands it to the mesh sink's cell, loads its stored scripts and
 * registers it twice: as itself and behind the BackgroundScripts interface. The adapter forwards
 * its calls to the same shared engine. The Zozi, the Radio and the cells are looked up once, so
 * they must be registered first.
 */
#include "setup/script_state.h"

#include "app/background_scripts.h"
#include "app/event_sink.h"
#include "runtime/runtime.h"
#include "script/vault.h"
#include "setup/mesh_state.h"

namespace vantrel::setup {

namespace {

class EngineScripts final : public app::BackgroundScripts {
  public:
    explicit EngineScripts(std::shared_ptr<script::Engine> engine) : engine_(std::move(engine)) {}
    bool background_scripts_running() override {
        return script::background_scripts_running(*engine_);
    }
    void stop_all_scripts() override { script::stop_all_scripts(*engine_); }
    // A load that fails (still locked, say) is tried again when the scripts are listed.
    void storage_unlocked() override { (void)script::load_and_resume_scripts(*engine_); }
    void storage_wiped() override { script::forget_scripts(*engine_); }

  private:
    std::shared_ptr<script::Engine> engine_;
};

}  // namespace

std::shared_ptr<script::Engine> manage_script_engine(app::App& app) {
    auto radio = app.states.get<radio::Radio>();
    // Without a Radio the engine gets a receiver on a channel that starts at null, so it sees no
    // session.
    auto watch = radio ? radio->state.subscribe()
                       : runtime::Watch<std::shared_ptr<radio::Session>>::create(nullptr).second;
    EventSink sink = app.shell ? app::wrapped_sink(app.shell, "script") : EventSink{};
    auto engine =
        script::start_engine(app.states.get<zozi::Zozi>(), std::move(watch), std::move(sink),
                             runtime::shared_runtime().clock_ptr(), app.executor);
    // Filled before the load below, so the mesh sink can already reach the engine when stored
    // scripts resume.
    if (auto cells = app.states.get<MeshSinkCells>()) cells->engine->set(engine);
    // While the storage is locked this fails; the unlock loads again.
    (void)script::load_and_resume_scripts(*engine);
    app.states.manage(engine);
    app.states.manage<app::BackgroundScripts>(std::make_shared<EngineScripts>(engine));
    return engine;
}

}  // namespace vantrel::setup
