/*
 * Builds the position state over an event sink, a session receiver and the shared clock, then
 * registers it; the Radio is looked up once, so one registered later is not followed.
 */
#include "setup/position_state.h"

#include "runtime/runtime.h"

namespace vantrel::setup {

std::shared_ptr<position::PositionState> manage_position_state(app::App& app) {
    // Held weakly so that the sink doesn't keep the shell alive; events sent after the shell is
    // gone are dropped.
    std::weak_ptr<app::Shell> shell = app.shell;
    EventSink sink([shell](std::string_view event, JsonPayload data) {
        if (auto s = shell.lock()) s->emit(event, std::move(data));
    });
    std::optional<radio::SessionWatch::Receiver> radio_state;
    if (auto radio = app.states.get<radio::Radio>()) radio_state = radio->state.subscribe();
    auto state = std::make_shared<position::PositionState>(std::move(sink), std::move(radio_state),
                                                           runtime::shared_runtime().clock_ptr(),
                                                           app.executor);
    app.states.manage(state);
    return state;
}

}  // namespace vantrel::setup
