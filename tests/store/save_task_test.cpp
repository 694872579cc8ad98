#include "store/save_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <iterator>

#include "runtime/runtime.h"
#include "store/records.h"
#include "store/store.h"
#include "store/tracks.h"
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

    // The sealed file's and its journal's bytes: every save writes a fresh nonce, so they
    // change with each save.
    std::string file_bytes() const {
        std::string out;
        for (const auto& path : {file(), vault::journal_path(file())}) {
            std::ifstream in(path, std::ios::binary);
            out += std::string(std::istreambuf_iterator<char>(in), {}) + "|";
        }
        return out;
    }

    // What a crash now would leave: the history as its sealed file and journal hold it.
    std::shared_ptr<Store> as_on_disk() {
        std::filesystem::copy_file(file(), file(kCopy),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto journal = vault::journal_path(file());
        const auto copy = vault::journal_path(file(kCopy));
        std::filesystem::remove(copy);
        if (std::filesystem::exists(journal)) std::filesystem::copy_file(journal, copy);
        return open(kCopy);
    }

    std::string snr_on_disk(std::uint32_t node) {
        auto disk = as_on_disk();
        auto row = load_node(*disk, node);
        if (!row.ok() || !row->has_value()) return "no node";
        const auto& info = (*row)->info;
        return info.contains("snr") ? info["snr"].dump() : "none";
    }

    static StoredMessage message(std::string text) {
        StoredMessage m;
        m.conv = "ch:0";
        m.packet_id = 77;
        m.from_node = 5;
        m.text = std::move(text);
        m.status = "received";
        return m;
    }

    static constexpr std::uint32_t kCopy = 0x00001234;
    boost::asio::io_context io;
};

TEST_F(SaveTaskTest, HeardPacketsAloneWaitForTheRefreshLimit) {
    auto store = open();
    ASSERT_TRUE(
        upsert_node(*store, 5, json{{"user", {{"longName", "Hill"}}}}, NodeUpdate::heard).ok());
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, {}), "save");
    poll();  // a new node is a change: saved by the first tick
    const std::string saved = file_bytes();
    ASSERT_FALSE(saved == "||");

    // A live mesh: the node heard again and again, with its telemetry and position, and the
    // listening span moving on.
    ASSERT_TRUE(listening_begin(*store, 1).ok());
    ASSERT_TRUE(store_persist(*store).ok());
    const std::string started = file_bytes();
    for (int second = 1; second <= 60; ++second) {
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(
                upsert_node(*store, 5, json{{"snr", second}, {"hopsAway", i}}, NodeUpdate::heard)
                    .ok());
            ASSERT_TRUE(insert_telemetry(*store, 5, json{{"deviceMetrics", {{"batteryLevel", i}}}},
                                         Change::refresh)
                            .ok());
            ASSERT_TRUE(insert_position(*store, 5, 52.5, -1.25, 12, 32, Change::refresh).ok());
        }
        ASSERT_TRUE(listening_touch(*store, 1 + second * 1000).ok());
        advance(1s);
        if (second < 60) {
            ASSERT_TRUE(file_bytes() == started) << "saved after " << second << " s";
        }
    }
    EXPECT_TRUE(store->refreshed());
    advance(2s);  // found waiting at the tick of second 2, so saved by that of second 62
    EXPECT_FALSE(file_bytes() == started);
    EXPECT_FALSE(store->refreshed());
    EXPECT_EQ(snr_on_disk(5), "60");

    // The next refresh waits its own minute again.
    ASSERT_TRUE(upsert_node(*store, 5, json{{"snr", 61}}, NodeUpdate::heard).ok());
    const std::string refreshed = file_bytes();
    for (int tick = 0; tick < 30; ++tick) {
        advance(2s);
        ASSERT_TRUE(file_bytes() == refreshed) << "saved after " << tick * 2 + 2 << " s";
    }
    advance(2s);
    EXPECT_FALSE(file_bytes() == refreshed);
    task.abort();
    poll();
}

TEST_F(SaveTaskTest, ANodeListEntryThatChangesNothingButHearingWaitsAsARefreshDoes) {
    auto store = open();
    const json user = {{"id", "!00000005"}, {"longName", "Hill"}, {"publicKey", "QQ=="}};
    ASSERT_TRUE(
        upsert_node(*store, 5, json{{"user", user}, {"lastHeard", 100}}, NodeUpdate::record).ok());
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, {}), "save");
    poll();
    const std::string saved = file_bytes();

    // The radio's node list says it again every 4 s: same user and key, heard anew.
    for (int second = 4; second <= 56; second += 4) {
        ASSERT_TRUE(
            upsert_node(
                *store, 5,
                json{{"user", user}, {"lastHeard", 100 + second}, {"snr", second}, {"hopsAway", 1}},
                NodeUpdate::record)
                .ok());
        advance(4s);
        ASSERT_TRUE(file_bytes() == saved) << "saved after " << second << " s";
    }
    // Found waiting by the ticks at 4 s, so saved by that of 64 s, as a heard packet is.
    advance(6s);
    ASSERT_TRUE(file_bytes() == saved);
    advance(2s);
    EXPECT_FALSE(file_bytes() == saved);
    EXPECT_EQ(snr_on_disk(5), "56");

    // A new name is a change: saved by the next tick.
    json renamed = user;
    renamed["longName"] = "Hilltop";
    ASSERT_TRUE(upsert_node(*store, 5, json{{"user", renamed}}, NodeUpdate::record).ok());
    const std::string before = file_bytes();
    advance(2s);
    EXPECT_FALSE(file_bytes() == before);
    task.abort();
    poll();
}

TEST_F(SaveTaskTest, AChangeIsSavedByTheNextTickAndACrashLosesOnlyTheRefreshSinceTheLastSave) {
    auto store = open();
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, {}), "save");
    poll();
    ASSERT_TRUE(upsert_node(*store, 5, json{{"snr", 1}}, NodeUpdate::record)
                    .ok());  // the radio's node list
    advance(2s);
    EXPECT_EQ(snr_on_disk(5), "1");

    ASSERT_TRUE(
        upsert_node(*store, 5, json{{"snr", 2}}, NodeUpdate::heard).ok());  // heard: a refresh
    advance(2s);
    EXPECT_TRUE(store->refreshed());
    EXPECT_EQ(snr_on_disk(5), "1");  // a crash here loses that refresh, and nothing else

    ASSERT_TRUE(insert_message(*store, message("on the hill")).ok());
    advance(2s);  // the message is on disk after the next tick, and the refresh with it
    {
        auto disk = as_on_disk();
        EXPECT_EQ(count(*disk, "SELECT COUNT(*) FROM messages WHERE text = 'on the hill'"), 1);
    }
    EXPECT_EQ(snr_on_disk(5), "2");
    EXPECT_FALSE(store->refreshed());

    // A changed key is a change, even in a packet heard.
    ASSERT_TRUE(upsert_node(*store, 5, json{{"snr", 3}, {"user", {{"publicKey", "QQ=="}}}},
                            NodeUpdate::heard)
                    .ok());
    advance(2s);
    EXPECT_EQ(snr_on_disk(5), "3");

    // The last release saves a refresh too.
    ASSERT_TRUE(upsert_node(*store, 5, json{{"snr", 4}}, NodeUpdate::heard).ok());
    task.abort();
    poll();
    store.reset();
    EXPECT_EQ(snr_on_disk(5), "4");
}

TEST_F(SaveTaskTest, SavesOnTicksAndEndsWithTheStore) {
    auto store = open();
    run(*store, "INSERT INTO reads VALUES ('ch:0', 1)");
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, {}), "save");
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
    auto task = runtime::spawn(io.get_executor(), store_save_task(store, clock, {}), "save");
    poll();  // tick 1
    run(*store,
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
        "status) VALUES ('ch:0', 1, 2, 3, 0, 'old', ?1, 0, 'x')",
        clock->unix_ms() - std::int64_t{31} * 86'400'000);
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
