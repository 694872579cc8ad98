// A real store in a fresh storage folder with a fixed key.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/clock.h"
#include "store/store.h"
#include "vault/sealed.h"
#include "vault/storage.h"
#include "vault/temp_folder.h"

namespace vantrel::store::testing {

// Equal fills give equal keys: a test can load the fixture's key again with 7, or use another
// number for a key that doesn't match.
inline std::array<std::uint8_t, 32> test_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return key;
}

class StoreTest : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kNode = 0x0000abcd;

    StoreTest() : storage(vault::storage_for_tests(folder.path(), test_key(7))) {}

    // Every store the fixture opens reads its "now" from this clock.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();

    // Returns null after a recorded failure. Opening a node again after its store was released
    // reads back what was saved.
    std::shared_ptr<Store> open(std::uint32_t node = kNode) {
        auto store = store_open(storage, node, clock);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.message());
        return store.ok() ? *store : nullptr;
    }

    std::filesystem::path file(std::uint32_t node = kNode) const {
        return folder.path() / "radios" / store_file_name(node);
    }

    void set_retention(std::optional<std::uint32_t> days) {
        // The retention limit is shared through the storage, so it is changed under the settings
        // lock.
        std::lock_guard lock(storage->settings_mutex);
        storage->meta.retention_days = days;
    }

    // Runs a statement with bound values on the store's connection and marks it dirty.
    template <class... Ts>
    void run(Store& store, const std::string& sql, const Ts&... values) {
        {
            // The inner block gives the connection back before the store is marked. A failing
            // statement returns from here, leaving the dirty mark as it was.
            auto conn = store.lock();
            auto status = conn->run(sql, values...);
            ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
        }
        store.mark_dirty();
    }

    std::int64_t count(Store& store, const std::string& sql) {
        auto conn = store.lock();
        auto stmt = conn->prepare(sql);
        EXPECT_TRUE(stmt.ok()) << sql;
        if (!stmt) return -1;
        auto row = stmt->step();
        EXPECT_TRUE(row.ok() && *row) << sql;
        auto value = stmt->column_int64(0);
        return value.ok() ? *value : -1;
    }

    // Declared before `storage`, which is built from its path; members are destroyed in reverse
    // order, so the folder outlasts the fixture's own reference to the storage.
    vault::testing::TempFolder folder;
    std::shared_ptr<vault::Storage> storage;
};

}  // namespace vantrel::store::testing
