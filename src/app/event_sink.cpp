#include "app/event_sink.h"

#include "app/shell.h"
#include "log/log.h"

namespace vantrel::app {

namespace {
const log::Target lg{"vantrel_zozi_lib::app"};
}

void EventSink::operator()(std::string_view type, Json data) const noexcept {
    if (!fn_) return;
    try {
        (*fn_)(type, std::move(data));
    } catch (const std::exception& e) {
        lg.debug("event {} not delivered: {}", type, e.what());
    } catch (...) {
        lg.debug("event {} not delivered", type);
    }
}

EventSink wrapped_sink(std::shared_ptr<Shell> shell, std::string event) {
    return EventSink(
        [shell = std::move(shell), event = std::move(event)](std::string_view type, Json data) {
            Json payload = Json::object();
            payload["type"] = std::string(type);
            payload["data"] = std::move(data);
            shell->emit(event, std::move(payload));
        });
}

}  // namespace vantrel::app
