#include "app/event_sink.h"

#include "app/shell.h"

namespace vantrel::app {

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
