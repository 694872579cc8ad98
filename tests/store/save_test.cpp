// The periodic save and saves racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "store/records.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/log_level.h"

namespace vantrel::store {
namespace {

using testing::StoreTest;
using testing::test_key;

// A tick at a fixed moment, long past any refresh limit.
bool tick(const std::weak_ptr<Store>& weak, SaveTicks& ticks) {
    // Repeated calls pass the same moment, so two ticks differ only through the store's state and
    // the counter in `ticks`, not through elapsed time.
    return store_save_tick(weak, ticks, std::chrono::steady_clock::time_point{},
                           std::chrono::milliseconds(60000));
}

// Keeps each log line as "target LEVEL message", so a test can compare whole lines with its
// expected text.
class RecordingSink : public log::Sink {
  public:
    void write(std::string_view target, log::Level level, std::string_view message) override {
        // Guards the list against writes from several threads. The tests read `lines` without the
        // lock, after they have restored the earlier sink.
        std::lock_guard lock(mutex);
        lines.push_back(std::string(target) + " " +
                        std::string(vantrel::testing::level_text(level)) + " " +
                        std::string(message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(StoreTest, SaveTickSavesChangesAndPurgesHourly) {
    set_retention(30);
    // The store is opened before the old row goes in because opening purges too: a row 31 days old
    // that was already saved would be gone before the first tick.
    auto store = open();
    run(*store,
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
        "status) VALUES ('ch:0', 1, 2, 3, 0, 'old', ?1, 0, 'x')",
        clock->unix_ms() - std::int64_t{31} * 86'400'000);
    // The tick gets a weak pointer, so it doesn't keep the store alive. The release near the end
    // of the test relies on that.
    std::weak_ptr<Store> weak = store;
    SaveTicks ticks;

    ASSERT_TRUE(tick(weak, ticks));
    EXPECT_FALSE(store->dirty());
    EXPECT_TRUE(std::filesystem::exists(file()));
    // Runs ticks 2 to 1799, so the counter stands at 1799 and the expired row is still there.
    for (int i = 2; i < 1800; ++i) ASSERT_TRUE(tick(weak, ticks));
    EXPECT_EQ(ticks.count, 1799u);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);

    ASSERT_TRUE(tick(weak, ticks));  // the 1800th tick
    EXPECT_EQ(ticks.count, 0u);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_FALSE(store->dirty());  // and the purge was saved by the same tick

    // Drops the last strong reference. The next tick finds no store and returns false, which tells
    // its caller to stop.
    store.reset();
    EXPECT_FALSE(tick(weak, ticks));
}

TEST_F(StoreTest, FailedTickIsLoggedAndRetried) {
    auto sink = std::make_shared<RecordingSink>();
    auto logged = log::set_sink_for_tests(sink, log::parse_filter("warn"));
    auto store = open();
    std::weak_ptr<Store> weak = store;
    SaveTicks ticks;
    run(*store, "INSERT INTO reads VALUES ('ch:0', 1)");

    // Without a key the save fails, yet the tick returns true: its result says whether to go on,
    // not whether the save worked.
    storage->clear_key();
    ASSERT_TRUE(tick(weak, ticks));
    EXPECT_TRUE(store->dirty());
    storage->load_key(test_key(7));
    ASSERT_TRUE(tick(weak, ticks));  // nothing else changed, and still it writes
    EXPECT_FALSE(store->dirty());
    EXPECT_TRUE(std::filesystem::exists(file()));
    logged.restore();

    // Exactly one line is expected, so the second tick, with the key back, has to save without a
    // warning.
    EXPECT_EQ(sink->lines, std::vector<std::string>{
                               "vantrel_zozi_lib::store WARN couldn't save history: Storage is "
                               "locked"});
}

// The failures no caller hears of are logged: the hourly purge (rows stay past the retention)
// and the save at a store's close.
TEST_F(StoreTest, DroppedFailuresAreLogged) {
    auto sink = std::make_shared<RecordingSink>();
    auto previous = log::set_sink_for_tests(sink, log::parse_filter("warn"));
    set_retention(30);
    {
        auto store = open();
        std::weak_ptr<Store> weak = store;
        run(*store, "DROP TABLE traceroutes");  // the purge's last statement fails
        SaveTicks ticks;
        // Sets the counter one short of 1800, so the very next tick runs the purge.
        ticks.count = 1799;
        ASSERT_TRUE(tick(weak, ticks));
        // Leaves a change pending for the close. A clean store would have nothing to write, and so
        // no failure to log.
        run(*store, "INSERT INTO reads VALUES ('ch:0', 1)");
        storage->clear_key();
    }
    storage->load_key(test_key(7));
    previous.restore();
    // The order matters: the purge fails during the tick, the save when the block above releases
    // the store.
    EXPECT_EQ(sink->lines,
              (std::vector<std::string>{
                  "vantrel_zozi_lib::store WARN couldn't remove history older than the "
                  "retention: no such table: traceroutes",
                  "vantrel_zozi_lib::store WARN couldn't save history at its close: Storage is "
                  "locked"}));
}

// The save task and direct saves (after a delete, at release) write one file through one
// temporary sibling; a reader must only ever find a whole, current image.
TEST_F(StoreTest, RacingSavesNeverLeaveATornFile) {
    auto store = open();
    constexpr int kWriters = 3;
    constexpr int kRounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::thread reader([&] {
        while (!done.load()) {
            // The reader may run before the first save. A file that isn't there yet doesn't count
            // as a failure; only an error result does.
            auto image = vault::read_sealed_file(*storage, file());
            if (!image.ok()) ++failures;
        }
    });
    std::thread task([&] {
        std::weak_ptr<Store> weak = store;
        SaveTicks ticks;
        while (!done.load()) tick(weak, ticks);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop goes on changing it while the threads run.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                StoredMessage m;
                m.conv = "ch:0";
                // Gives each writer its own range of packet ids: 1 to 40, 1001 to 1040 and 2001 to
                // 2040.
                m.packet_id = static_cast<std::uint32_t>(w * 1000 + i + 1);
                m.from_node = 9;
                m.text = std::string(2000, 'a' + static_cast<char>(w));
                m.status = "received";
                if (!insert_message(*store, m).ok()) ++failures;
                if (!store_persist(*store).ok()) ++failures;
            }
        });
    }
    // The writers are joined before `done` is set, so the reader and the save task keep racing
    // them to the last round. Without `done` the other two joins would never return.
    for (auto& t : writers) t.join();
    done.store(true);
    task.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    // Released only after the joins, since the threads use `store` by reference. The count below
    // then comes from what was saved: 3 * 40 = 120 rows.
    store.reset();
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM messages"), kWriters * kRounds);
}

}  // namespace
}  // namespace vantrel::store
