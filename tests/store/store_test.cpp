/*
 * Takes the store through its life: opening with and without a file, changing rows, saving,
 * purging, clearing and reopening. Rows are mostly changed with the fixture's run(), which marks
 * the store dirty; store_persist or the last release then writes them, and a second open shows
 * what was really saved. A test that reopens a node therefore lets go of the first store
 * beforehand. Retention is tested by moving the manual clock or by dating rows relative to it,
 * with the limit taken from the storage's settings.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "store/tracks.h"
#include "store_fixture.h"

namespace vantrel::store {
namespace {

using testing::StoreTest;
using testing::test_key;

// In milliseconds, the unit of the row times: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

// Leaves out SQLite's own entries, such as the automatic indexes behind primary keys, so the
// result holds just the names the store's schema declares. Being a set, it doesn't depend on the
// order of creation.
std::set<std::string> schema_names(Store& store, const char* type) {
    auto conn = store.lock();
    auto stmt = conn->prepare(
        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, type).ok());
    std::set<std::string> names;
    while (*stmt->step()) names.insert(*stmt->column_text(0));
    return names;
}

TEST(StoreFileName, IsEightLowerCaseHexDigits) {
    // Covers padding (1), letter case (0xABCDEF12) and both ends of the 32-bit range.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "00000001.vault"},
        {0xABCDEF12, "abcdef12.vault"},
        {0, "00000000.vault"},
        {0xFFFFFFFF, "ffffffff.vault"},
    };
    for (const auto& [node, name] : cases) EXPECT_EQ(store_file_name(node), name);
}

// The store's "now" is its clock's: row times and the retention cutoff move with it, and a
// clock before the epoch reads as the epoch.
TEST_F(StoreTest, NowIsTheStoresClock) {
    set_retention(30);
    auto store = open();
    EXPECT_EQ(store->now_ms(), clock->unix_ms());
    ASSERT_TRUE(insert_position(*store, 5, 1.0, 2.0, std::nullopt, 32, Change::kept).ok());
    EXPECT_EQ(count(*store, "SELECT time FROM positions"), clock->unix_ms());
    // The row is now 2,591,999,999 ms old, one short of 30 days, and has to stay. The 2 ms added
    // below make it 2,592,000,001, one past the limit, and it goes.
    clock->advance(std::chrono::hours(24 * 30) - std::chrono::milliseconds(1));
    ASSERT_TRUE(store_purge_retention(*store).ok());
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM positions"), 1);
    clock->advance(std::chrono::milliseconds(2));
    ASSERT_TRUE(store_purge_retention(*store).ok());
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM positions"), 0);

    // Stands one second before the epoch. Node 2 has a file of its own, apart from the store still
    // open above.
    clock = std::make_shared<runtime::ManualClock>(-1000);
    EXPECT_EQ(open(2)->now_ms(), 0);
}

TEST(SaturatingSub, ClampsInsteadOfOverflowing) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Each case is a, b and the expected a - b. The last one is the subtle one: 0 - min would be
    // 2^63, one more than the largest value, so it clamps to max.
    const std::array<std::array<std::int64_t, 3>, 4> cases = {{
        {10, 3, 7},
        {max, -1, max},
        {min, 1, min},
        {0, min, max},
    }};
    for (const auto& c : cases) EXPECT_EQ(saturating_sub(c[0], c[1]), c[2]);
}

TEST_F(StoreTest, OpenWithoutFileGivesTheSchemaAndWritesNothing) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(schema_names(*store, "table"),
              (std::set<std::string>{"messages", "reads", "nodes", "positions", "telemetry",
                                     "traceroutes", "waypoints", "surveys", "survey_samples",
                                     "deliveries", "listening", "receipts", "message_search"}));
    EXPECT_EQ(schema_names(*store, "index"),
              (std::set<std::string>{"messages_conv", "messages_packet", "positions_num",
                                     "telemetry_num", "survey_samples_survey", "deliveries_to"}));
    // With secure_delete on, SQLite overwrites deleted content with zeros instead of leaving it in
    // free pages.
    EXPECT_EQ(count(*store, "PRAGMA secure_delete"), 1);
    // Creating the schema doesn't count as a change, so neither the save nor the release below
    // writes a file.
    EXPECT_FALSE(store->dirty());
    EXPECT_EQ(store->path(), file());
    EXPECT_TRUE(store_persist(*store).ok());
    store.reset();
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "radios"));
    // Opening creates the folder even when nothing is saved, with access for its owner alone.
    EXPECT_EQ(std::filesystem::status(folder.path() / "radios").permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "radios"));
}

TEST_F(StoreTest, ChangesSurviveSaveAndReopen) {
    auto store = open();
    ASSERT_TRUE(store);
    run(*store, "INSERT INTO reads(conv, last_id) VALUES (?1, ?2)", "ch:0", std::int64_t{5});
    EXPECT_TRUE(store->dirty());
    ASSERT_TRUE(store_persist(*store).ok());
    EXPECT_FALSE(store->dirty());
    ASSERT_TRUE(std::filesystem::exists(file()));
    // The last release saves what changed after the last save.
    run(*store, "INSERT INTO reads(conv, last_id) VALUES (?1, ?2)", "ch:1", std::int64_t{6});
    store.reset();

    auto reopened = open();
    ASSERT_TRUE(reopened);
    // 5 came in through the explicit save and 6 through the release, so a sum of 11 needs both.
    EXPECT_EQ(count(*reopened, "SELECT SUM(last_id) FROM reads"), 11);
    EXPECT_FALSE(reopened->dirty());
    // The saved image is the SQLite file format, sealed.
    auto plain = vault::read_sealed_file(*storage, file());
    ASSERT_TRUE(plain.ok() && plain->has_value());
    // A SQLite file starts with this text and a NUL, 16 bytes in all; the comparison leaves out
    // the NUL.
    EXPECT_EQ(std::string((*plain)->begin(), (*plain)->begin() + 15), "SQLite format 3");
}

TEST_F(StoreTest, BadFilesFailTheOpenAndStayUntouched) {
    // Sealed below with the right key, so decryption succeeds and the error has to come from
    // SQLite reading the content.
    const std::string not_a_database(4096, 'x');
    // No store has been opened yet in this test, so the folder has to be made by hand.
    std::filesystem::create_directories(file(1).parent_path());
    ASSERT_TRUE(vault::write_sealed_file(
                    *storage, file(1),
                    std::span(reinterpret_cast<const std::uint8_t*>(not_a_database.data()),
                              not_a_database.size()))
                    .ok());
    auto damaged = store_open(storage, 1, clock);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.message(), "file is not a database");

    {
        auto store = open(2);
        run(*store, "INSERT INTO reads(conv, last_id) VALUES ('x', 1)");
    }
    const auto before = std::filesystem::file_size(file(2));
    // A second storage over the same folder, differing in its key alone.
    auto other_key = vault::storage_for_tests(folder.path(), test_key(9));
    auto wrong = store_open(other_key, 2, clock);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.message(),
              "Stored data couldn't be decrypted (wrong key, or the file is damaged)");
    EXPECT_EQ(std::filesystem::file_size(file(2)), before);
    // The right key still opens the file, so the failed attempt did no harm to it.
    EXPECT_TRUE(open(2));
}

TEST_F(StoreTest, FailedSaveStaysDirtyAndIsRetried) {
    auto store = open();
    run(*store, "INSERT INTO reads(conv, last_id) VALUES ('x', 1)");
    storage->clear_key();
    auto failed = store_persist(*store);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "Storage is locked");
    EXPECT_TRUE(store->dirty());
    // The failed save leaves no file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(file()));

    const auto key = test_key(7);
    storage->load_key(key);
    // Nothing changed since the failure; the dirty mark that was kept is what makes this save
    // write.
    ASSERT_TRUE(store_persist(*store).ok());
    EXPECT_FALSE(store->dirty());
    EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(StoreTest, ADiscardedStoreIsNeverSavedAgain) {
    auto store = open();
    run(*store, "INSERT INTO reads(conv, last_id) VALUES ('x', 1)");
    ASSERT_TRUE(store_persist(*store).ok());
    const auto saved = std::filesystem::last_write_time(file());
    // Leaves a change pending, so there is something that a later save could wrongly write.
    run(*store, "INSERT INTO reads(conv, last_id) VALUES ('y', 2)");
    store->discard();
    EXPECT_FALSE(store_persist(*store).ok());
    SaveTicks ticks;
    std::weak_ptr<Store> weak = store;
    // The store is still alive here, so the false comes from the discard and not from an expired
    // pointer.
    EXPECT_FALSE(store_save_tick(weak, ticks, {},
                                 std::chrono::milliseconds(60000)));  // the periodic save ends
    store.reset();  // and the last release writes nothing
    EXPECT_EQ(std::filesystem::last_write_time(file()), saved);
    auto reopened = open();
    // A save can also go to the journal, which the image's write time wouldn't show. The count
    // settles it: 'x' is there, 'y' is not.
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM reads"), 1);
}

TEST_F(StoreTest, RetentionPurgesOldRowsAtOpen) {
    const std::int64_t now = clock->unix_ms();
    // One day to either side of the 30-day limit set further down.
    const std::int64_t old = now - 31 * kDay, recent = now - 29 * kDay;
    {
        // No limit is set yet, so the old rows survive this open and its close.
        auto store = open();
        // Gives each table that is purged one old and one recent row. Both listening spans start
        // 32 days back and differ only in `last`, so a purge going by `start` would remove both.
        for (std::int64_t t : {old, recent}) {
            run(*store,
                "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
                "outgoing, status) VALUES ('ch:0', 1, 2, 3, 0, 'hi', ?1, 0, 'received')",
                t);
            run(*store, "INSERT INTO deliveries VALUES (?1, 1, 2, 0, 1, ?1, 3, 0, '[]')", t);
            run(*store, "INSERT INTO receipts VALUES (?1, 5, ?1, 1, 0, NULL, NULL)", t);
            // Listening spans go by their last moment, not their start.
            run(*store, "INSERT INTO listening(start, last, open) VALUES (?1, ?2, 0)", old - kDay,
                t);
            run(*store, "INSERT INTO positions VALUES (5, ?1, 1.0, 2.0, NULL, 32)", t);
            run(*store, "INSERT INTO telemetry VALUES (5, ?1, '{}')", t);
            run(*store, "INSERT INTO traceroutes(num, time, data) VALUES (5, ?1, '{}')", t);
            run(*store,
                "INSERT INTO surveys(kind, name, started, ended) VALUES ('Wardriving', 'w', ?1, "
                "?1)",
                t);
            // Must directly follow the survey's insert on the same connection, as
            // last_insert_rowid() ties the sample to the survey just added.
            run(*store,
                "INSERT INTO survey_samples(survey, time, from_node) VALUES "
                "(last_insert_rowid(), ?1, 5)",
                t);
        }
        // Nodes, waypoints and read marks stay however old.
        run(*store, "INSERT INTO nodes(num, info, first_seen, last_heard) VALUES (5, '{}', 0, 0)");
        run(*store, "INSERT INTO waypoints VALUES (1, 5, 0, '{}', 0)");
        run(*store, "INSERT INTO reads VALUES ('ch:0', 1)");
    }

    struct Case {
        const char* sql;
        std::int64_t kept;
    };
    const Case all_kept[] = {
        {"SELECT COUNT(*) FROM messages", 2},       {"SELECT COUNT(*) FROM deliveries", 2},
        {"SELECT COUNT(*) FROM receipts", 2},       {"SELECT COUNT(*) FROM listening", 2},
        {"SELECT COUNT(*) FROM positions", 2},      {"SELECT COUNT(*) FROM telemetry", 2},
        {"SELECT COUNT(*) FROM traceroutes", 2},    {"SELECT COUNT(*) FROM surveys", 2},
        {"SELECT COUNT(*) FROM survey_samples", 2},
    };
    {
        set_retention(0);  // 0 days keeps everything, like no limit
        auto store = open();
        for (const auto& c : all_kept) EXPECT_EQ(count(*store, c.sql), c.kept) << c.sql;
        // With nothing purged and both surveys already ended, opening has changed nothing.
        EXPECT_FALSE(store->dirty());
    }

    set_retention(30);
    auto store = open();
    const Case purged[] = {
        {"SELECT COUNT(*) FROM messages", 1},       {"SELECT COUNT(*) FROM deliveries", 1},
        {"SELECT COUNT(*) FROM receipts", 1},       {"SELECT COUNT(*) FROM listening", 1},
        {"SELECT COUNT(*) FROM positions", 1},      {"SELECT COUNT(*) FROM telemetry", 1},
        {"SELECT COUNT(*) FROM traceroutes", 1},    {"SELECT COUNT(*) FROM surveys", 1},
        {"SELECT COUNT(*) FROM survey_samples", 1}, {"SELECT COUNT(*) FROM nodes", 1},
        {"SELECT COUNT(*) FROM waypoints", 1},      {"SELECT COUNT(*) FROM reads", 1},
    };
    for (const auto& c : purged) EXPECT_EQ(count(*store, c.sql), c.kept) << c.sql;
    // Shows that the one message left is the recent one; a count alone couldn't tell.
    EXPECT_EQ(count(*store, "SELECT MIN(time) FROM messages"), recent);
    // The purge at open is itself a change, so the next save also removes the rows from the file.
    EXPECT_TRUE(store->dirty());

    // A running survey keeps its old samples. A purge run later (hourly, or after the limit
    // changed) reads the limit anew.
    run(*store, "INSERT INTO surveys(id, kind, name, started) VALUES (99, 'Range test', 'r', ?1)",
        old - kDay);
    run(*store, "INSERT INTO survey_samples(survey, time, from_node) VALUES (99, ?1, 5)",
        old - kDay);
    // At one day even the rows 29 days old are past the limit.
    set_retention(1);
    // Called on the open store, as reopening would end survey 99 and with it the case under test.
    ASSERT_TRUE(store_purge_retention(*store).ok());
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM survey_samples WHERE survey = 99"), 1);
    // The survey left is 99, which is still running; the one that ended 29 days ago is gone.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM surveys"), 1);
}

TEST_F(StoreTest, SurveysLeftRunningAreClosedAtOpen) {
    {
        auto store = open();
        run(*store,
            "INSERT INTO surveys(id, kind, name, started) VALUES (1, 'Wardriving', 'a', "
            "100)");
        // The latest time is neither first nor last in insertion order, so the end has to be the
        // maximum, 170, and not the last row's 160.
        run(*store,
            "INSERT INTO survey_samples(survey, time, from_node) VALUES (1, 150, 5), "
            "(1, 170, 5), (1, 160, 5)");
        // Has no samples, so its own start, 200, becomes its end.
        run(*store,
            "INSERT INTO surveys(id, kind, name, started) VALUES (2, 'Range test', 'b', "
            "200)");
        // Already ended, so the open must leave its 400 alone.
        run(*store,
            "INSERT INTO surveys(id, kind, name, started, ended) VALUES (3, 'Range "
            "test', 'c', 300, 400)");
    }
    auto store = open();
    // Closing the surveys is a change that still has to be saved.
    EXPECT_TRUE(store->dirty());
    EXPECT_EQ(count(*store, "SELECT ended FROM surveys WHERE id = 1"), 170);
    EXPECT_EQ(count(*store, "SELECT ended FROM surveys WHERE id = 2"), 200);
    EXPECT_EQ(count(*store, "SELECT ended FROM surveys WHERE id = 3"), 400);
}

TEST_F(StoreTest, ClearingWithNothingChosenStillCompactsAndSaves) {
    auto store = open();
    // An empty choice removes nothing, but the clear still writes a file, where store_persist on
    // an unchanged store writes none.
    auto counts = store_clear_data(*store, {});
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, ClearCounts{});
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_FALSE(store->dirty());
}

TEST_F(StoreTest, ClearingRemovesItsGroupOnly) {
    auto store = open();
    // Node 1 carries a position inside its JSON and node 2 doesn't, so clearing locations should
    // edit the first and count it once.
    run(*store,
        "INSERT INTO nodes(num, info, first_seen, last_heard) VALUES (1, "
        "'{\"position\":{\"latitudeI\":1},\"user\":{\"longName\":\"A\"}}', 0, 0), "
        "(2, '{\"user\":{}}', 0, 0)");
    run(*store, "INSERT INTO positions VALUES (1, 1, 1.0, 2.0, NULL, 32), (1, 2, 1.0, 2.0, 5, 32)");
    run(*store, "INSERT INTO waypoints VALUES (7, 1, 0, '{}', 0)");
    run(*store, "INSERT INTO surveys(kind, name, started) VALUES ('Wardriving', 'w', 1)");
    run(*store, "INSERT INTO survey_samples(survey, time, from_node) VALUES (1, 1, 1)");
    run(*store,
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
        "outgoing, status) VALUES ('ch:0', 1, 2, 3, 0, 'a', 1, 0, 'x'), ('ch:0', 2, 2, "
        "3, 0, 'b', 1, 0, 'x'), ('ch:0', 3, 2, 3, 0, 'c', 1, 0, 'x')");
    // Belongs to neither group cleared below, so it has to outlast both.
    run(*store, "INSERT INTO telemetry VALUES (1, 1, '{}')");

    auto location = store_clear_data(*store, {.location = true});
    ASSERT_TRUE(location.ok()) << location.message();
    // Two positions, one node position and one waypoint.
    EXPECT_EQ(*location, (ClearCounts{.messages = 0, .surveys = 1, .positions = 4}));
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM nodes"), 2);
    // The node row stays and loses just the "position" key. The whole text is compared, so any
    // other change to the JSON would fail too.
    EXPECT_EQ(count(*store,
                    "SELECT COUNT(*) FROM nodes WHERE info = "
                    "'{\"user\":{\"longName\":\"A\"}}'"),
              1);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 3);

    auto chat = store_clear_data(*store, {.chat = true});
    ASSERT_TRUE(chat.ok());
    EXPECT_EQ(*chat, (ClearCounts{.messages = 3, .surveys = 0, .positions = 0}));
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM telemetry"), 1);

    // No store_persist is called after the clears, so the reopened store shows whether they
    // reached the disk by the time of the release.
    store.reset();
    auto reopened = open();
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM nodes"), 2);
}

}  // namespace
}  // namespace vantrel::store
