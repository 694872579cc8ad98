#include "app/event_sink.h"

#include "app/shell.h"
#include "json/json_text.h"

namespace vantrel::app {

EventSink wrapped_sink(std::shared_ptr<Shell> shell, std::string event) {
    return EventSink([shell = std::move(shell), event = std::move(event)](std::string_view type,
                                                                          JsonPayload data) {
        // Written as text so that "type" comes before "data", as the page documents it.
        std::string text = "{\"type\":";
        json::append_string(text, type);
        text += ",\"data\":";
        text += json::payload_text(std::move(data));
        text += '}';
        shell->emit(event, JsonText{std::move(text)});
    });
}

}  // namespace vantrel::app
