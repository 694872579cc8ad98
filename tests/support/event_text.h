// An event sink for tests that keeps every event as text.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "runtime/event_sink.h"

namespace vantrel::testing {

// Keeps each event as its type, a space and its JSON text; `mutex` guards `events`.
inline EventSink text_event_sink(std::vector<std::string>& events, std::mutex& mutex) {
    return EventSink([&events, &mutex](std::string_view type, JsonPayload data) {
        std::lock_guard lock(mutex);
        events.push_back(std::string(type) + " " + json::payload_text(std::move(data)));
    });
}

}  // namespace vantrel::testing
