/*
 * Exercises the store's telemetry, position, traceroute, waypoint and survey functions, mostly by
 * writing rows and reading them back through the matching loader. Each fixture test opens its own
 * store and takes current time from the fixture's clock, so expected values are computed from that
 * clock and not from fixed dates. Rows go in through the insert functions, or by raw SQL where a
 * test needs a time or a text of its own choosing. Results are mostly compared as whole vectors,
 * so the order of rows is checked along with their content.
 */
#include "store/tracks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <limits>

#include "store_fixture.h"

namespace vantrel::store {
namespace {

using testing::StoreTest;

// The width is the span from start to now divided by 600, rounded down and never below 1. A span
// of 1,199 ms therefore still gives 1, and 1,200 ms is the first to give 2.
TEST(TelemetryBucketWidth, GivesAtMostAbout600Buckets) {
    constexpr std::int64_t now = 1'700'000'000'000;
    // The smallest start makes now - since too large for 64 bits, so the span has to be held at
    // the largest value before the division.
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::array<std::array<std::int64_t, 2>, 7> cases = {{
        {now - 1'000, 1},
        {now - 600'000, 1'000},
        {now - 1'199, 1},
        {now - 1'200, 2},
        {now + 5'000, 1},  // a start in the future
        {0, now / 600},
        {min, std::numeric_limits<std::int64_t>::max() / 600},  // saturates
    }};
    for (const auto& [since, width] : cases)
        EXPECT_EQ(telemetry_bucket_width(now, since), width) << since;
}

TEST_F(StoreTest, TelemetryHistoryKeepsTheNewestReportPerKindAndBucket) {
    auto store = open();
    const std::int64_t since = clock->unix_ms() - 600'000;  // buckets of 1000 ms
    // Rounding down to a whole multiple of the 1000 ms width puts base + 10 to base + 60 in one
    // bucket; base + 5'000 lands in a later one.
    const std::int64_t base = (since + 300'000) / 1000 * 1000;
    const std::pair<std::int64_t, const char*> rows[] = {
        {base + 10, R"({"deviceMetrics":{"batteryLevel":10}})"},
        {base + 20, R"({"deviceMetrics":{"batteryLevel":20}})"},
        {base + 15, R"({"environmentMetrics":{"temperature":1}})"},
        {base + 30, R"({"other":1})"},
        {base + 40, R"({"other":2})"},
        {base + 50, R"({"powerMetrics":{}})"},
        {base + 60, R"({"localStats":{}})"},
        {base + 5'000, R"({"deviceMetrics":{"batteryLevel":30}})"},
        {since - 10, R"({"deviceMetrics":{"batteryLevel":40}})"},  // before the start
    };
    // Raw SQL sets the time column directly, which insert_telemetry would fill with the arrival
    // time.
    for (const auto& [time, data] : rows)
        run(*store, "INSERT INTO telemetry(num, time, data) VALUES (5, ?1, ?2)", time, data);
    // A report of another node inside the same bucket, which must not show up in node 5's history.
    run(*store, "INSERT INTO telemetry(num, time, data) VALUES (6, ?1, '{}')", base);

    auto history = telemetry_history(*store, 5, since);
    // ASSERT leaves the test on failure, so the dereference further down is reached only with a
    // value.
    ASSERT_TRUE(history.ok()) << history.message();
    // In the first bucket battery 20 displaces 10, and the two unrecognized reports count as one
    // kind, so 40 displaces 30. The environment, power and local stats reports are kinds of their
    // own and stay. The result runs by time across kinds, not kind by kind.
    const std::vector<TimedData> expected = {
        {base + 15, json::parse(R"({"environmentMetrics":{"temperature":1}})")},
        {base + 20, json::parse(R"({"deviceMetrics":{"batteryLevel":20}})")},
        {base + 40, json::parse(R"({"other":2})")},
        {base + 50, json::parse(R"({"powerMetrics":{}})")},
        {base + 60, json::parse(R"({"localStats":{}})")},
        {base + 5'000, json::parse(R"({"deviceMetrics":{"batteryLevel":30}})")},
    };
    EXPECT_EQ(*history, expected);

    // A start later than now is an empty history, not a failure.
    auto future = telemetry_history(*store, 5, clock->unix_ms() + 60'000);
    ASSERT_TRUE(future.ok());
    EXPECT_TRUE(future->empty());
}

// The time column comes from the clock at insertion, while a time inside the report stays in its
// data untouched.
TEST_F(StoreTest, TelemetryAndPositionsAreStampedOnArrival) {
    auto store = open();
    const auto before = clock->unix_ms();
    ASSERT_TRUE(
        insert_telemetry(*store, 5, json{{"time", 1}, {"deviceMetrics", json::object()}}).ok());
    ASSERT_TRUE(insert_telemetry(*store, 6, json::object()).ok());
    ASSERT_TRUE(insert_telemetry(*store, 6, json::object()).ok());
    ASSERT_TRUE(insert_position(*store, 5, 52.5, -1.25, std::nullopt, 32).ok());
    ASSERT_TRUE(insert_position(*store, 5, 52.5, -1.25, -12, 13).ok());
    const auto after = clock->unix_ms();
    EXPECT_TRUE(store->dirty());

    // The stored text has its keys in alphabetical order, although the report was built with time
    // first.
    EXPECT_EQ(count(*store,
                    "SELECT COUNT(*) FROM telemetry WHERE num = 5 AND data = "
                    "'{\"deviceMetrics\":{},\"time\":1}'"),
              1);
    // Had the report's own time field been used, the smallest value here would be 1.
    EXPECT_GE(count(*store, "SELECT MIN(time) FROM telemetry"), before);
    EXPECT_LE(count(*store, "SELECT MAX(time) FROM positions"), after);
    EXPECT_EQ(count(*store,
                    "SELECT COUNT(*) FROM positions WHERE alt IS NULL AND precision = 32 "
                    "AND lat = 52.5 AND lon = -1.25"),
              1);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM positions WHERE alt = -12 AND precision = 13"),
              1);

    // Summary: node 6's newest report is the most recent.
    run(*store, "INSERT INTO telemetry(num, time, data) VALUES (6, ?1, '{}')", after + 1000);
    // Declared before the statement, so the statement is destroyed first and the lock outlasts it.
    auto conn = store->lock();
    auto stmt = conn->prepare(kTelemetrySummarySql);
    ASSERT_TRUE(stmt.ok());
    std::vector<std::uint32_t> nums;
    while (*stmt->step()) {
        auto row = map_telemetry_summary_row(*stmt);
        ASSERT_TRUE(row.ok());
        nums.push_back(row->num);
        // Node 5 has its single insert; node 6 has two inserts plus the row added by SQL.
        EXPECT_EQ(row->count, row->num == 5 ? 1 : 3);
        if (row->num == 6) {
            EXPECT_EQ(row->newest, after + 1000);
        }
    }
    EXPECT_EQ(nums, (std::vector<std::uint32_t>{6, 5}));  // most recent report first
}

TEST_F(StoreTest, TraceroutesNewestFirst) {
    auto store = open();
    ASSERT_TRUE(insert_traceroute(*store, 5, 100, json{{"route", {1, 2}}}).ok());
    ASSERT_TRUE(insert_traceroute(*store, 5, 300, json{{"route", {3}}}).ok());
    ASSERT_TRUE(insert_traceroute(*store, 6, 200, json::object()).ok());
    run(*store, "INSERT INTO traceroutes(num, time, data) VALUES (5, 200, 'not json')");

    // Node 5 has rows at 100, 200 and 300, so the limit of 2 cuts off the oldest.
    auto rows = load_traceroutes(*store, 5, 2);
    ASSERT_TRUE(rows.ok());
    // Data that doesn't parse comes back as null with its time kept, and doesn't fail the whole
    // load. Node 6's row at 200 is left out.
    EXPECT_EQ(*rows, (std::vector<TimedData>{{300, json{{"route", {3}}}}, {200, nullptr}}));
}

TEST_F(StoreTest, WaypointsReplaceAndExpire) {
    auto store = open();
    // A waypoint's expire is in seconds, while the clock gives milliseconds.
    const std::int64_t now_s = clock->unix_ms() / 1000;
    struct Case {
        std::uint32_t id;
        json waypoint;
        bool kept;
    };
    const Case cases[] = {
        {1, json{{"name", "past"}, {"expire", now_s - 10}}, false},
        {2, json{{"name", "never"}, {"expire", 0}}, true},
        {3, json{{"name", "absent"}}, true},
        {4, json{{"name", "future"}, {"expire", now_s + 3600}}, true},
        {5, json{{"name", "now"}, {"expire", now_s - 1}}, false},
    };
    // Rises by one per case, so ids 1 to 5 get 10 to 14 and no two tie in the ordering.
    std::int64_t updated = 10;
    for (const auto& c : cases)
        ASSERT_TRUE(upsert_waypoint(*store, {c.id, 9, 0, c.waypoint, updated++}).ok());
    // The same id again replaces sender, channel, data and time.
    const StoredWaypoint replaced{3, 0xFFFFFFFF, 2, json{{"name", "moved"}}, 100};
    ASSERT_TRUE(upsert_waypoint(*store, replaced).ok());

    auto rows = load_waypoints(*store);
    ASSERT_TRUE(rows.ok());
    std::vector<std::uint32_t> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    // Ids 1 and 5 have expired; an expire of 0 or none at all means no end. The rest have update
    // times 100, 13 and 11.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 4, 2}));  // most recently updated first
    EXPECT_EQ(rows->front(), replaced);
    EXPECT_EQ(waypoint_row_to_json(replaced), (json{{"id", 3},
                                                    {"fromNode", 0xFFFFFFFFu},
                                                    {"channel", 2},
                                                    {"waypoint", {{"name", "moved"}}},
                                                    {"updated", 100}}));

    // The result tells whether a row was removed, so deleting an absent id succeeds with false.
    EXPECT_TRUE(*delete_waypoint(*store, 4));
    EXPECT_FALSE(*delete_waypoint(*store, 4));
    EXPECT_EQ(load_waypoints(*store)->size(), 2u);
}

TEST_F(StoreTest, SurveysCountTheirSamples) {
    auto store = open();
    auto first = insert_survey(*store, "Range test", "Hill", 1000);
    auto second = insert_survey(*store, "Wardriving", "Drive", 2000);
    ASSERT_TRUE(first.ok() && second.ok());
    for (int i = 0; i < 10; ++i) {
        SurveySample s;
        // 7 and 10 share no factor, so the ten times are distinct: 1000, 1007, 1004, 1001 and so
        // on.
        s.time = 1000 + (i * 7) % 10;  // out of order
        s.from_node = 5;
        // Four samples get a latitude, which is the 4 that ends this survey's summary below.
        if (i < 4) s.lat = 52.0 + i;
        ASSERT_TRUE(insert_survey_sample(*store, *first, s).ok());
    }
    SurveySample full;
    full.time = 2500;
    full.from_node = 0xFFFFFFFF;
    full.snr = -3.5f;
    full.rssi = -110;
    full.hops = 2;
    full.port = 66;
    // The largest 32-bit value must come back unchanged and not as -1.
    full.seq = 0xFFFFFFFF;
    full.lat = 1.5;
    full.lon = 2.5;
    full.alt = 30.25;
    full.accuracy = 4.0;
    full.source = "USB GPS";
    full.distance = 1234.5;
    ASSERT_TRUE(insert_survey_sample(*store, *second, full).ok());

    auto list = list_surveys(*store);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // The survey that started later comes first, and neither has an end yet.
    EXPECT_EQ((*list)[0],
              (SurveySummary{*second, "Wardriving", "Drive", 2000, std::nullopt, 1, 1}));
    EXPECT_EQ((*list)[1], (SurveySummary{*first, "Range test", "Hill", 1000, std::nullopt, 10, 4}));

    auto samples = load_survey_samples(*store, *first);
    ASSERT_TRUE(samples.ok());
    ASSERT_EQ(samples->size(), 10u);
    EXPECT_TRUE(std::is_sorted(samples->begin(), samples->end(),
                               [](const auto& a, const auto& b) { return a.time < b.time; }));
    EXPECT_EQ(*load_survey_samples(*store, *second), std::vector<SurveySample>{full});

    ASSERT_TRUE(end_survey(*store, *first, 1500).ok());
    ASSERT_TRUE(end_survey(*store, *first, 9999).ok());  // an ended survey keeps its end
    ASSERT_TRUE(rename_survey(*store, *first, "Ridge").ok());
    auto found = find_survey_summary(*store, *first);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->ended, 1500);
    EXPECT_EQ((*found)->name, "Ridge");
    // An unknown id gives a successful result holding nothing.
    EXPECT_FALSE(find_survey_summary(*store, 777)->has_value());

    ASSERT_TRUE(delete_survey(*store, *first).ok());
    EXPECT_FALSE(store->dirty());  // saved at once
    // Deleting a survey takes its ten samples along and leaves the other survey's one.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM survey_samples"), 1);
    EXPECT_EQ(list_surveys(*store)->size(), 1u);
}

// A survey is read a page at a time: samples sharing a time across a page's end come once each,
// in the order they were stored; the lock is free while the visitor runs; the visitor's failure
// ends the reading with it.
TEST_F(StoreTest, SurveySamplesAreReadInPagesWithoutLosingOrRepeatingOne) {
    auto store = open();
    auto id = insert_survey(*store, "wardrive", "Drive", 1000);
    ASSERT_TRUE(id.ok());
    // Two full pages and a short third one, so the reading crosses two page ends.
    const std::int64_t total = 2 * static_cast<std::int64_t>(kSurveySamplePage) + 7;
    {
        // The block returns the lock before the reading starts. Integer division gives runs of 999
        // equal times: samples 0 to 998 get 5000, sample 999 starts the run at 4990.
        auto conn = store->lock();
        // Stored newest time first within each run of equal times, so that storing order and
        // time order differ; from_node numbers the samples in the order they were stored.
        ASSERT_TRUE(conn->run(
            "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i + 1 < ?2) "
            "INSERT INTO survey_samples(survey, time, from_node) SELECT ?1, 5000 - (i / 999) * 10, "
            "i FROM r",
            *id, total));
    }
    std::vector<std::pair<std::int64_t, std::uint32_t>> seen;
    ASSERT_TRUE(for_each_survey_sample(*store, *id, [&](const SurveySample& s) -> Status {
                    seen.emplace_back(s.time, s.from_node);
                    auto conn = store->lock();  // free while the visitor runs
                    return {};
                }).ok());
    auto expected = seen;
    // Pairs sort by time, then by from_node, which is the storing order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);  // by time, then in storing order
    // A sorted sequence could still lack or repeat a sample; the total guards against that.
    ASSERT_EQ(static_cast<std::int64_t>(seen.size()), total);
    EXPECT_EQ(count_survey_samples(*store, *id).value(), total);

    std::int64_t visited = 0;
    auto stopped = for_each_survey_sample(*store, *id, [&](const SurveySample&) -> Status {
        return ++visited == 2500 ? Status(fail("the disk is full")) : Status{};
    });
    EXPECT_EQ(stopped.message(), "the disk is full");
    // The count stops at the failing call, so no sample was visited after it.
    EXPECT_EQ(visited, 2500);
}

}  // namespace
}  // namespace vantrel::store
