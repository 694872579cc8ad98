// The mesh side the tests build on: a History over real radio stores in a temporary folder,
// sealed with a fixed key and opened only when a test asks.
#pragma once

#include <array>
#include <filesystem>
#include <memory>

#include "support/event_text.h"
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

}  // namespace vantrel::testing
