/*
 * Passes each event to the shared callback and turns what that throws into a debug line, since an
 * exception leaving a noexcept function ends the program.
 */
#include "runtime/event_sink.h"

#include "log/log.h"

namespace vantrel {

namespace {
const log::Target event_sink_log{"vantrel_zozi_lib::events"};
}

void EventSink::operator()(std::string_view type, JsonPayload data) const noexcept {
    if (!fn_) return;
    try {
        (*fn_)(type, std::move(data));
    } catch (const std::exception& e) {
        event_sink_log.debug("event {} not delivered: {}", type, e.what());
    } catch (...) {
        event_sink_log.debug("event {} not delivered", type);
    }
}

}  // namespace vantrel
