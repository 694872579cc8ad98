#include "store/save_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.h"
#include "store/store.h"
#include "store_fixture.h"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

class SaveTaskTest : public StoreTest {
  protected:
    void poll() {
        io.restart();
        io.poll();
    }
    void advance(runtime::Duration d) {
        clock->advance(d);
        poll();
    }

    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

TEST_F(SaveTaskTest, SavesOnTicksAndEndsWithTheStore) {
    auto store = open();
    run(*store, "INSERT INTO reads VALUES ('ch:0', 1)");
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, 2s), "save");
    poll();  // the first tick comes at once
    EXPECT_FALSE(store->dirty());
    EXPECT_TRUE(std::filesystem::exists(file()));

    // Two changes a second apart are saved together by the next tick.
    advance(500ms);
    run(*store, "INSERT INTO reads VALUES ('ch:1', 1)");
    advance(1s);
    run(*store, "INSERT INTO reads VALUES ('ch:2', 1)");
    EXPECT_TRUE(store->dirty());
    advance(500ms);
    EXPECT_FALSE(store->dirty());

    store.reset();
    EXPECT_FALSE(task.finished());
    advance(2s);
    EXPECT_TRUE(task.finished());
}

TEST_F(SaveTaskTest, MissedTicksEachCountTowardsTheHourlyPurge) {
    set_retention(30);
    auto store = open();
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, 2s), "save");
    poll();  // tick 1
    run(*store,
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
        "status) VALUES ('ch:0', 1, 2, 3, 0, 'old', ?1, 0, 'x')",
        now_ms() - std::int64_t{31} * 86'400'000);
    advance(3596s);  // ticks 2 to 1799, delivered one after another
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_FALSE(store->dirty());
    advance(2s);  // tick 1800
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_FALSE(store->dirty());
    task.abort();
    poll();
}

}  // namespace
}  // namespace vantrel::store
