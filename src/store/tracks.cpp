/*
 * Stores and reads one radio's telemetry, positions, traceroutes, waypoints and surveys as rows of
 * the store's SQLite database. A writer turns JSON into text first, holds the connection lock just
 * for its statements, and marks the store after the lock's block has ended, so a failed statement
 * returns before the mark. The mark is what lets a later save find the change; deleting a survey
 * is the one path here that saves at once. Readers prepare a statement under the same lock and
 * pass a row reader that turns each row into a struct.
 */
#include "store/tracks.h"

#include "json/json_text.h"

namespace vantrel::store {

namespace {

// The row readers take columns by position, in the order of the calls, so a select list and its
// reader must change together. This one serves both telemetry and traceroutes: a time, then JSON
// text.
Result<TimedData> read_timed_row(const sqlite::Statement& stmt) {
    sqlite::Row row(stmt);
    TimedData timed;
    timed.time = VANTREL_TRY_VALUE(row.int64());
    timed.data = parse_stored_json(VANTREL_TRY_VALUE(row.text()));
    return timed;
}

Result<StoredWaypoint> read_waypoint_row(const sqlite::Statement& stmt) {
    sqlite::Row row(stmt);
    StoredWaypoint w;
    w.id = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    w.from_node = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    w.channel = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    w.waypoint = parse_stored_json(VANTREL_TRY_VALUE(row.text()));
    w.updated = VANTREL_TRY_VALUE(row.int64());
    return w;
}

Result<SurveySummary> read_survey_summary_row(const sqlite::Statement& stmt) {
    sqlite::Row row(stmt);
    SurveySummary summary;
    summary.id = VANTREL_TRY_VALUE(row.int64());
    summary.kind = VANTREL_TRY_VALUE(row.text());
    summary.name = VANTREL_TRY_VALUE(row.text());
    summary.started = VANTREL_TRY_VALUE(row.int64());
    // NULL until end_survey sets it, so an empty value means the survey is still running.
    summary.ended = VANTREL_TRY_VALUE(row.optional_int64());
    summary.samples = VANTREL_TRY_VALUE(row.int64());
    summary.located = VANTREL_TRY_VALUE(row.int64());
    return summary;
}

// Takes the first 13 columns of the select in for_each_survey_sample; the row id that follows them
// is read there. The optional fields keep a NULL apart from a measured 0.
Result<SurveySample> read_survey_sample_row(const sqlite::Statement& stmt) {
    sqlite::Row row(stmt);
    SurveySample s;
    s.time = VANTREL_TRY_VALUE(row.int64());
    s.from_node = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    s.snr = VANTREL_TRY_VALUE(row.optional_f32());
    s.rssi = VANTREL_TRY_VALUE(row.optional_integer<std::int32_t>());
    s.hops = VANTREL_TRY_VALUE(row.optional_integer<std::uint32_t>());
    s.port = VANTREL_TRY_VALUE(row.optional_integer<std::int32_t>());
    s.seq = VANTREL_TRY_VALUE(row.optional_integer<std::uint32_t>());
    s.lat = VANTREL_TRY_VALUE(row.optional_real());
    s.lon = VANTREL_TRY_VALUE(row.optional_real());
    s.alt = VANTREL_TRY_VALUE(row.optional_real());
    s.accuracy = VANTREL_TRY_VALUE(row.optional_real());
    s.source = VANTREL_TRY_VALUE(row.optional_text());
    s.distance = VANTREL_TRY_VALUE(row.optional_real());
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Telemetry and positions

Status insert_telemetry(Store& store, std::uint32_t num, const json& telemetry, Change change) {
    const std::string text = vantrel::json::json_to_text(telemetry);
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("INSERT INTO telemetry(num, time, data) VALUES (?1, ?2, ?3)", num,
                              store.now_ms(), text));
    }
    // The caller's choice decides how soon this reaches the sealed file: `kept` goes with the next
    // periodic save, `refresh` may wait for the refresh limit.
    store.mark(change);
    return {};
}

Status insert_position(Store& store, std::uint32_t num, double lat, double lon,
                       std::optional<std::int32_t> alt, std::uint32_t precision, Change change) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT INTO positions(num, time, lat, lon, alt, precision) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6)",
            num, store.now_ms(), lat, lon, alt, precision));
    }
    store.mark(change);
    return {};
}

// Splits the span from `since` to `now` into about 600 steps, in milliseconds. One day is
// 86,400,000 ms, so the width is 144,000 ms. Spans under 1,200 ms, and a `since` later than `now`,
// give 1: the width is a divisor in the query, and SQLite turns a division by zero into NULL,
// which would put every time into one group. The saturating subtraction keeps an extreme `since`
// from overflowing.
std::int64_t telemetry_bucket_width(std::int64_t now, std::int64_t since) noexcept {
    const std::int64_t width = saturating_sub(now, since) / 600;
    return width < 2 ? 1 : width;
}

// Thins the history to the newest row of each kind in each time bucket, oldest first. With a width
// of 144,000, rows at 144,000 and 287,999 share bucket 1 and the later one is returned, while
// 288,000 starts bucket 2.
Result<std::vector<TimedData>> telemetry_history(Store& store, std::uint32_t num,
                                                 std::int64_t since) {
    const std::int64_t width = telemetry_bucket_width(store.now_ms(), since);
    auto conn = store.lock();
    // SQLite takes a bare column beside a lone MAX() from the row that holds the maximum, so
    // `data` belongs to the returned time; a second aggregate could break that. The CASE keeps
    // kinds apart, so a device row doesn't displace an environment row of the same bucket. The
    // first matching name wins, and text with none of the four falls into group 0.
    auto stmt = VANTREL_TRY_VALUE(
        conn->prepare("SELECT MAX(time), data FROM telemetry WHERE num = ?1 AND time >= ?2 "
                      "GROUP BY time / ?3, CASE WHEN data LIKE '%\"deviceMetrics\"%' THEN 1 "
                      "WHEN data LIKE '%\"environmentMetrics\"%' THEN 2 "
                      "WHEN data LIKE '%\"localStats\"%' THEN 3 "
                      "WHEN data LIKE '%\"powerMetrics\"%' THEN 4 ELSE 0 END "
                      "ORDER BY 1"));
    VANTREL_TRY(stmt.bind_all(num, since, width));
    return sqlite::read_rows(stmt, read_timed_row);
}

Result<TelemetrySummary> map_telemetry_summary_row(const sqlite::Statement& stmt) {
    sqlite::Row row(stmt);
    TelemetrySummary summary;
    summary.num = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    summary.count = VANTREL_TRY_VALUE(row.int64());
    summary.newest = VANTREL_TRY_VALUE(row.int64());
    return summary;
}

// ---------------------------------------------------------------------------------------------
// Traceroutes

Status insert_traceroute(Store& store, std::uint32_t num, std::int64_t time, const json& result) {
    const std::string text = vantrel::json::json_to_text(result);
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("INSERT INTO traceroutes(num, time, data) VALUES (?1, ?2, ?3)", num,
                              time, text));
    }
    store.mark_dirty();
    return {};
}

Result<std::vector<TimedData>> load_traceroutes(Store& store, std::uint32_t num,
                                                std::int64_t limit) {
    auto conn = store.lock();
    // Newest first, so the limit cuts off the oldest rows. SQLite reads a negative limit as no
    // limit.
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(
        "SELECT time, data FROM traceroutes WHERE num = ?1 ORDER BY time DESC LIMIT ?2"));
    VANTREL_TRY(stmt.bind_all(num, limit));
    return sqlite::read_rows(stmt, read_timed_row);
}

// ---------------------------------------------------------------------------------------------
// Waypoints

Status upsert_waypoint(Store& store, const StoredWaypoint& w) {
    const std::string text = vantrel::json::json_to_text(w.waypoint);
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT INTO waypoints(id, from_node, channel, data, updated) VALUES (?1, ?2, ?3, ?4, "
            "?5) ON CONFLICT(id) DO UPDATE SET from_node = ?2, channel = ?3, data = ?4, updated = "
            "?5",
            w.id, w.from_node, w.channel, text, w.updated));
    }
    store.mark_dirty();
    return {};
}

Result<bool> delete_waypoint(Store& store, std::uint32_t id) {
    bool deleted = false;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("DELETE FROM waypoints WHERE id = ?1", id));
        // Read before the lock is let go, since another thread's statement on this connection
        // would replace the count.
        deleted = conn->changes() > 0;
    }
    store.mark_dirty();
    return deleted;
}

// Deletes expired waypoints before it reads, so a load can change the database.
Result<std::vector<StoredWaypoint>> load_waypoints(Store& store) {
    // `expire` is compared in whole seconds, while the store's clock gives milliseconds.
    const std::int64_t now_s = store.now_ms() / 1000;
    std::vector<StoredWaypoint> rows;
    std::int64_t expired = 0;
    {
        auto conn = store.lock();
        // An `expire` of 0 or a missing one never matches, so such waypoints stay. At
        // 1,700,000,000,500 ms the bound is 1,700,000,000: a waypoint expiring in that very second
        // is deleted, one expiring a second later is kept.
        VANTREL_TRY(conn->run(
            "DELETE FROM waypoints WHERE CAST(json_extract(data, '$.expire') AS INTEGER) BETWEEN "
            "1 AND ?1",
            now_s));
        expired = conn->changes();
        auto stmt = VANTREL_TRY_VALUE(conn->prepare(
            "SELECT id, from_node, channel, data, updated FROM waypoints ORDER BY updated DESC"));
        rows = VANTREL_TRY_VALUE(sqlite::read_rows(stmt, read_waypoint_row));
    }
    // Marked only when a row went, so that plain loads don't cause saves.
    if (expired > 0) store.mark_dirty();
    return rows;
}

json waypoint_row_to_json(const StoredWaypoint& w) {
    return json{{"id", w.id},
                {"fromNode", w.from_node},
                {"channel", w.channel},
                {"waypoint", w.waypoint},
                {"updated", w.updated}};
}

// ---------------------------------------------------------------------------------------------
// Surveys

Result<std::int64_t> insert_survey(Store& store, std::string_view kind, std::string_view name,
                                   std::int64_t started) {
    std::int64_t id = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("INSERT INTO surveys(kind, name, started) VALUES (?1, ?2, ?3)", kind,
                              name, started));
        // Must be read under the same lock as the insert: another thread's insert would change the
        // connection's last row id.
        id = conn->last_insert_rowid();
    }
    store.mark_dirty();
    return id;
}

Status insert_survey_sample(Store& store, std::int64_t survey, const SurveySample& s) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT INTO survey_samples(survey, time, from_node, snr, rssi, hops, port, seq, lat, "
            "lon, alt, accuracy, source, distance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11, ?12, ?13, ?14)",
            survey, s.time, s.from_node, s.snr, s.rssi, s.hops, s.port, s.seq, s.lat, s.lon, s.alt,
            s.accuracy, s.source, s.distance));
    }
    store.mark_dirty();
    return {};
}

// Only a survey without an end is changed, so the first end stands. A second call, or an unknown
// id, succeeds without marking the store.
Status end_survey(Store& store, std::int64_t survey, std::int64_t ended) {
    std::int64_t changed = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("UPDATE surveys SET ended = ?2 WHERE id = ?1 AND ended IS NULL",
                              survey, ended));
        changed = conn->changes();
    }
    if (changed > 0) store.mark_dirty();
    return {};
}

Status rename_survey(Store& store, std::int64_t survey, std::string_view name) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("UPDATE surveys SET name = ?2 WHERE id = ?1", survey, name));
    }
    store.mark_dirty();
    return {};
}

// Removes the survey with its samples, compacts the database and saves at once, so the deletion
// doesn't wait for the periodic save.
Status delete_survey(Store& store, std::int64_t survey) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("DELETE FROM survey_samples WHERE survey = ?1", survey));
        VANTREL_TRY(conn->run("DELETE FROM surveys WHERE id = ?1", survey));
        // Works on the connection already held; locking again here would deadlock, as the mutex
        // isn't recursive. It also makes the save below write the whole image, not a journal
        // record.
        VANTREL_TRY(store_compact(store, conn));
    }
    store.mark_dirty();
    // Called after the block has released the connection: a save takes the save lock first and
    // then the connection lock.
    return store_persist(store);
}

Result<std::vector<SurveySummary>> list_surveys(Store& store) {
    auto conn = store.lock();
    // The left join keeps surveys that have no samples. COUNT of a column skips NULLs, so such a
    // survey counts 0 where COUNT(*) would give 1. Of three samples, one without a latitude,
    // `samples` is 3 and `located` is 2.
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(
        "SELECT s.id, s.kind, s.name, s.started, s.ended, COUNT(x.time), COUNT(x.lat)\n"
        "FROM surveys s LEFT JOIN survey_samples x ON x.survey = s.id GROUP BY s.id ORDER BY "
        "s.started DESC"));
    return sqlite::read_rows(stmt, read_survey_summary_row);
}

Result<std::optional<SurveySummary>> find_survey_summary(Store& store, std::int64_t survey) {
    // The one survey's samples are counted, not every survey's.
    auto conn = store.lock();
    // The GROUP BY matters even for one survey: without it an aggregate query returns a row for an
    // unknown id too, and the empty result below would never occur.
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(
        "SELECT s.id, s.kind, s.name, s.started, s.ended, COUNT(x.time), COUNT(x.lat)\n"
        "FROM surveys s LEFT JOIN survey_samples x ON x.survey = s.id WHERE s.id = ?1 GROUP BY "
        "s.id"));
    VANTREL_TRY(stmt.bind(1, survey));
    auto rows = VANTREL_TRY_VALUE(sqlite::read_rows(stmt, read_survey_summary_row));
    if (rows.empty()) return std::optional<SurveySummary>();
    return std::optional<SurveySummary>(std::move(rows.front()));
}

Result<std::vector<SurveySample>> load_survey_samples(Store& store, std::int64_t survey) {
    std::vector<SurveySample> samples;
    VANTREL_TRY(for_each_survey_sample(store, survey, [&](const SurveySample& s) -> Status {
        samples.push_back(s);
        return {};
    }));
    return samples;
}

Result<std::int64_t> count_survey_samples(Store& store, std::int64_t survey) {
    auto conn = store.lock();
    auto stmt =
        VANTREL_TRY_VALUE(conn->prepare("SELECT COUNT(*) FROM survey_samples WHERE survey = ?1"));
    VANTREL_TRY(stmt.bind(1, survey));
    // COUNT(*) yields one row even when nothing matches, so an unknown survey counts as 0 through
    // the normal path.
    if (!VANTREL_TRY_VALUE(stmt.step())) return std::int64_t{0};
    return stmt.column_int64(0);
}

// Hands the samples to `each` page by page. The lock is taken anew for every page, so writers can
// get in between, and a sample stored meanwhile is visited only if it sorts after the current
// position.
Status for_each_survey_sample(Store& store, std::int64_t survey,
                              const std::function<Status(const SurveySample&)>& each) {
    // Time order, ties in the order they were stored (the index's own order), one page after
    // another from where the last one ended.
    std::optional<std::pair<std::int64_t, std::int64_t>> after;  // (time, rowid)
    std::vector<SurveySample> page;
    page.reserve(kSurveySamplePage);
    for (;;) {
        page.clear();
        {
            auto conn = store.lock();
            auto stmt = VANTREL_TRY_VALUE(conn->prepare(
                after ? "SELECT time, from_node, snr, rssi, hops, port, seq, lat, lon, alt, "
                        "accuracy, source, distance, rowid FROM survey_samples WHERE survey = ?1 "
                        "AND (time > ?2 OR (time = ?2 AND rowid > ?3)) ORDER BY time, rowid "
                        "LIMIT ?4"
                      : "SELECT time, from_node, snr, rssi, hops, port, seq, lat, lon, alt, "
                        "accuracy, source, distance, rowid FROM survey_samples WHERE survey = ?1 "
                        "ORDER BY time, rowid LIMIT ?4"));
            VANTREL_TRY(stmt.bind(1, survey));
            if (after) {
                VANTREL_TRY(stmt.bind(2, after->first));
                VANTREL_TRY(stmt.bind(3, after->second));
            }
            // The limit is numbered 4 in both queries, so this bind holds for the first page too,
            // where 2 and 3 don't appear.
            VANTREL_TRY(stmt.bind(4, static_cast<std::int64_t>(kSurveySamplePage)));
            while (VANTREL_TRY_VALUE(stmt.step())) {
                page.push_back(VANTREL_TRY_VALUE(read_survey_sample_row(stmt)));
                // Moves on with every row, so it ends at the page's last one. Column 13, counted
                // from 0, is the row id.
                after.emplace(page.back().time, VANTREL_TRY_VALUE(stmt.column_int64(13)));
            }
        }
        // Runs with the connection lock released, so `each` may use the store itself. Its first
        // error ends the walk and is returned.
        for (const auto& sample : page) VANTREL_TRY(each(sample));
        // A short page is the last. When the count is an exact multiple of the page size, one more
        // query finds an empty page and ends the loop.
        if (page.size() < kSurveySamplePage) return {};
    }
}

}  // namespace vantrel::store
