// The mesh side the tests build on: a History over real radio stores in a temporary folder,
// sealed with a fixed key and opened only when a test asks, and a sink that keeps events as text.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "vault/sealed.h"
#include "vault/storage.h"
#include "zozi/zozi.h"

namespace vantrel::testing {

inline std::shared_ptr<zozi::History> test_history(const std::filesystem::path& folder,
                                                   runtime::Executor executor,
                                                   std::shared_ptr<runtime::Clock> clock) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto history = std::make_shared<zozi::History>(
        folder, zozi::HistoryEnv{nullptr, "test", std::move(executor), std::move(clock),
                                 zozi::ZoziTiming{}});
    history->storage = vault::storage_for_tests(folder, key);
    history->auto_open = false;
    return history;
}

// Keeps each event as its type, a space and its JSON text; `mutex` guards `events`.
inline EventSink text_event_sink(std::vector<std::string>& events, std::mutex& mutex) {
    return EventSink([&events, &mutex](std::string_view type, JsonPayload data) {
        std::lock_guard lock(mutex);
        events.push_back(std::string(type) + " " + json::payload_text(std::move(data)));
    });
}

}  // namespace vantrel::testing
