/*
 * Builds the survey state over the registered Zozi, position state and Radio, registers it and
 * fills the mesh sink's cell with it; a second function makes the callback that stops location
 * recording.
 */
#include "setup/survey_state.h"

#include "app/event_sink.h"
#include "position/position.h"
#include "runtime/runtime.h"
#include "setup/mesh_state.h"

namespace vantrel::setup {

std::shared_ptr<survey::SurveyState> manage_survey_state(app::App& app) {
    std::optional<radio::SessionWatch::Receiver> radio_state;
    if (auto radio = app.states.get<radio::Radio>()) radio_state = radio->state.subscribe();
    EventSink sink = app.shell ? app::wrapped_sink(app.shell, "survey") : EventSink{};
    auto state = std::make_shared<survey::SurveyState>(
        app.states.get<zozi::Zozi>(), app.states.get<position::PositionState>(),
        std::move(radio_state), std::move(sink), runtime::shared_runtime().clock_ptr(),
        app.executor);
    app.states.manage(state);
    if (auto cells = app.states.get<MeshSinkCells>()) cells->survey->set(state);
    return state;
}

// The lookups happen in this call, not when the returned function runs: a state not yet registered
// is captured as null. The captured pointers keep both states alive as long as the function
// exists.
std::function<void()> location_stopper(app::App& app) {
    return [survey = app.states.get<survey::SurveyState>(),
            positions = app.states.get<position::PositionState>()] {
        survey::stop_location_recording(survey.get(), positions.get());
    };
}

}  // namespace vantrel::setup
