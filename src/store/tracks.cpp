#include "store/tracks.h"

namespace vantrel::store {

namespace {

Result<std::vector<TimedData>> collect_timed_rows(sqlite::Statement& stmt) {
    std::vector<TimedData> rows;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::move(row).error();
        if (!*row) return rows;
        auto time = stmt.column_int64(0);
        if (!time) return std::move(time).error();
        auto data = stmt.column_text(1);
        if (!data) return std::move(data).error();
        rows.push_back(TimedData{*time, parse_stored_json(*data)});
    }
}

template <class T>
std::optional<T> narrow_optional(const std::optional<std::int64_t>& value) {
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Telemetry and positions

Status insert_telemetry(Store& store, std::uint32_t num, const json& telemetry) {
    auto text = compact_json_text(telemetry);
    if (!text) return std::move(text).error();
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("INSERT INTO telemetry(num, time, data) VALUES (?1, ?2, ?3)", num,
                              now_ms(), *text));
    }
    store.mark_dirty();
    return {};
}

Status insert_position(Store& store, std::uint32_t num, double lat, double lon,
                       std::optional<std::int32_t> alt, std::uint32_t precision) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT INTO positions(num, time, lat, lon, alt, precision) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6)",
            num, now_ms(), lat, lon, alt, precision));
    }
    store.mark_dirty();
    return {};
}

std::int64_t telemetry_bucket_width(std::int64_t now, std::int64_t since) noexcept {
    const std::int64_t width = saturating_sub(now, since) / 600;
    return width < 2 ? 1 : width;
}

Result<std::vector<TimedData>> telemetry_history(Store& store, std::uint32_t num,
                                                 std::int64_t since) {
    const std::int64_t width = telemetry_bucket_width(now_ms(), since);
    auto conn = store.lock();
    auto stmt = conn->prepare(
        "SELECT MAX(time), data FROM telemetry WHERE num = ?1 AND time >= ?2 "
        "GROUP BY time / ?3, CASE WHEN data LIKE '%\"deviceMetrics\"%' THEN 1 "
        "WHEN data LIKE '%\"environmentMetrics\"%' THEN 2 "
        "WHEN data LIKE '%\"localStats\"%' THEN 3 "
        "WHEN data LIKE '%\"powerMetrics\"%' THEN 4 ELSE 0 END "
        "ORDER BY 1");
    if (!stmt) return std::move(stmt).error();
    VANTREL_TRY(stmt->bind_all(num, since, width));
    return collect_timed_rows(*stmt);
}

Result<TelemetrySummary> map_telemetry_summary_row(const sqlite::Statement& stmt) {
    auto num = stmt.column_int64(0);
    if (!num) return std::move(num).error();
    auto count = stmt.column_int64(1);
    if (!count) return std::move(count).error();
    auto newest = stmt.column_int64(2);
    if (!newest) return std::move(newest).error();
    return TelemetrySummary{static_cast<std::uint32_t>(*num), *count, *newest};
}

// ---------------------------------------------------------------------------------------------
// Traceroutes

Status insert_traceroute(Store& store, std::uint32_t num, std::int64_t time, const json& result) {
    auto text = compact_json_text(result);
    if (!text) return std::move(text).error();
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("INSERT INTO traceroutes(num, time, data) VALUES (?1, ?2, ?3)", num,
                              time, *text));
    }
    store.mark_dirty();
    return {};
}

Result<std::vector<TimedData>> load_traceroutes(Store& store, std::uint32_t num,
                                                std::int64_t limit) {
    auto conn = store.lock();
    auto stmt = conn->prepare(
        "SELECT time, data FROM traceroutes WHERE num = ?1 ORDER BY time DESC LIMIT ?2");
    if (!stmt) return std::move(stmt).error();
    VANTREL_TRY(stmt->bind_all(num, limit));
    return collect_timed_rows(*stmt);
}

// ---------------------------------------------------------------------------------------------
// Waypoints

Status upsert_waypoint(Store& store, const StoredWaypoint& w) {
    auto text = compact_json_text(w.waypoint);
    if (!text) return std::move(text).error();
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT INTO waypoints(id, from_node, channel, data, updated) VALUES (?1, ?2, ?3, ?4, "
            "?5) ON CONFLICT(id) DO UPDATE SET from_node = ?2, channel = ?3, data = ?4, updated = "
            "?5",
            w.id, w.from_node, w.channel, *text, w.updated));
    }
    store.mark_dirty();
    return {};
}

Result<bool> delete_waypoint(Store& store, std::uint32_t id) {
    bool deleted = false;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("DELETE FROM waypoints WHERE id = ?1", id));
        deleted = conn->changes() > 0;
    }
    store.mark_dirty();
    return deleted;
}

Result<std::vector<StoredWaypoint>> load_waypoints(Store& store) {
    const std::int64_t now_s = now_ms() / 1000;
    std::vector<StoredWaypoint> rows;
    std::int64_t expired = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "DELETE FROM waypoints WHERE CAST(json_extract(data, '$.expire') AS INTEGER) BETWEEN "
            "1 AND ?1",
            now_s));
        expired = conn->changes();
        auto stmt = conn->prepare(
            "SELECT id, from_node, channel, data, updated FROM waypoints ORDER BY updated DESC");
        if (!stmt) return std::move(stmt).error();
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            std::int64_t ints[3] = {};
            for (int i = 0; i < 3; ++i) {
                auto v = stmt->column_int64(i);
                if (!v) return std::move(v).error();
                ints[i] = *v;
            }
            auto data = stmt->column_text(3);
            if (!data) return std::move(data).error();
            auto updated = stmt->column_int64(4);
            if (!updated) return std::move(updated).error();
            rows.push_back(StoredWaypoint{
                static_cast<std::uint32_t>(ints[0]), static_cast<std::uint32_t>(ints[1]),
                static_cast<std::uint32_t>(ints[2]), parse_stored_json(*data), *updated});
        }
    }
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

Status delete_survey(Store& store, std::int64_t survey) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("DELETE FROM survey_samples WHERE survey = ?1", survey));
        VANTREL_TRY(conn->run("DELETE FROM surveys WHERE id = ?1", survey));
        VANTREL_TRY(conn->exec("VACUUM"));
    }
    store.mark_dirty();
    return store_persist(store);
}

Result<std::vector<SurveySummary>> list_surveys(Store& store) {
    auto conn = store.lock();
    auto stmt = conn->prepare(
        "SELECT s.id, s.kind, s.name, s.started, s.ended, COUNT(x.time), COUNT(x.lat)\n"
        "FROM surveys s LEFT JOIN survey_samples x ON x.survey = s.id GROUP BY s.id ORDER BY "
        "s.started DESC");
    if (!stmt) return std::move(stmt).error();
    std::vector<SurveySummary> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) return rows;
        auto id = stmt->column_int64(0);
        if (!id) return std::move(id).error();
        auto kind = stmt->column_text(1);
        if (!kind) return std::move(kind).error();
        auto name = stmt->column_text(2);
        if (!name) return std::move(name).error();
        auto started = stmt->column_int64(3);
        if (!started) return std::move(started).error();
        auto ended = stmt->column_optional_int64(4);
        if (!ended) return std::move(ended).error();
        auto samples = stmt->column_int64(5);
        if (!samples) return std::move(samples).error();
        auto located = stmt->column_int64(6);
        if (!located) return std::move(located).error();
        rows.push_back(SurveySummary{*id, std::move(*kind), std::move(*name), *started, *ended,
                                     *samples, *located});
    }
}

Result<std::optional<SurveySummary>> find_survey_summary(Store& store, std::int64_t survey) {
    auto all = list_surveys(store);
    if (!all) return std::move(all).error();
    for (auto& summary : *all)
        if (summary.id == survey) return std::optional<SurveySummary>(std::move(summary));
    return std::optional<SurveySummary>();
}

Result<std::vector<SurveySample>> load_survey_samples(Store& store, std::int64_t survey) {
    auto conn = store.lock();
    auto stmt = conn->prepare(
        "SELECT time, from_node, snr, rssi, hops, port, seq, lat, lon, alt, accuracy, source, "
        "distance FROM survey_samples WHERE survey = ?1 ORDER BY time");
    if (!stmt) return std::move(stmt).error();
    VANTREL_TRY(stmt->bind(1, survey));
    std::vector<SurveySample> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) return rows;
        auto time = stmt->column_int64(0);
        if (!time) return std::move(time).error();
        auto from = stmt->column_int64(1);
        if (!from) return std::move(from).error();
        std::optional<std::int64_t> ints[4];
        for (int i = 0; i < 4; ++i) {
            auto v = stmt->column_optional_int64(3 + i);
            if (!v) return std::move(v).error();
            ints[i] = *v;
        }
        auto snr = stmt->column_optional_double(2);
        if (!snr) return std::move(snr).error();
        std::optional<double> reals[4];
        for (int i = 0; i < 4; ++i) {
            auto v = stmt->column_optional_double(7 + i);
            if (!v) return std::move(v).error();
            reals[i] = *v;
        }
        auto source = stmt->column_optional_text(11);
        if (!source) return std::move(source).error();
        auto distance = stmt->column_optional_double(12);
        if (!distance) return std::move(distance).error();
        SurveySample s;
        s.time = *time;
        s.from_node = static_cast<std::uint32_t>(*from);
        if (*snr) s.snr = static_cast<float>(**snr);
        s.rssi = narrow_optional<std::int32_t>(ints[0]);
        s.hops = narrow_optional<std::uint32_t>(ints[1]);
        s.port = narrow_optional<std::int32_t>(ints[2]);
        s.seq = narrow_optional<std::uint32_t>(ints[3]);
        s.lat = reals[0];
        s.lon = reals[1];
        s.alt = reals[2];
        s.accuracy = reals[3];
        s.source = std::move(*source);
        s.distance = *distance;
        rows.push_back(std::move(s));
    }
}

}  // namespace vantrel::store
