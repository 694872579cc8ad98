// Telemetry, position, traceroute, waypoint and survey records of the radio store.
// Every operation holds the store's lock for its own statements only and marks the store
// changed (or refreshed) after a write succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::store {

// A time and the JSON value of the stored data (null when the text isn't valid JSON).
struct TimedData {
    std::int64_t time = 0;
    json data;

    friend bool operator==(const TimedData&, const TimedData&) = default;
};

struct TelemetrySummary {
    std::uint32_t num = 0;
    std::int64_t count = 0;
    std::int64_t newest = 0;

    friend bool operator==(const TelemetrySummary&, const TelemetrySummary&) = default;
};

struct StoredWaypoint {
    std::uint32_t id = 0;
    std::uint32_t from_node = 0;
    std::uint32_t channel = 0;
    json waypoint;  // the Waypoint in protobuf JSON form
    std::int64_t updated = 0;

    friend bool operator==(const StoredWaypoint&, const StoredWaypoint&) = default;
};

struct SurveySummary {
    std::int64_t id = 0;
    std::string kind;
    std::string name;
    std::int64_t started = 0;
    std::optional<std::int64_t> ended;
    std::int64_t samples = 0;
    std::int64_t located = 0;  // samples with a latitude

    friend bool operator==(const SurveySummary&, const SurveySummary&) = default;
};

struct SurveySample {
    std::int64_t time = 0;
    std::uint32_t from_node = 0;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
    std::optional<std::uint32_t> hops;
    std::optional<std::int32_t> port;
    std::optional<std::uint32_t> seq;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> alt;
    std::optional<double> accuracy;
    std::optional<std::string> source;
    std::optional<double> distance;

    friend bool operator==(const SurveySample&, const SurveySample&) = default;
};

// ---------------------------------------------------------------------------------------------
// Telemetry and positions

// `change`: a report heard from another node is a refresh.
Status insert_telemetry(Store& store, std::uint32_t num, const json& telemetry,
                        Change change = Change::kept);
Status insert_position(Store& store, std::uint32_t num, double lat, double lon,
                       std::optional<std::int32_t> alt, std::uint32_t precision,
                       Change change = Change::kept);

// The bucket width (ms) that gives at most about 600 buckets from `since` to `now`.
std::int64_t telemetry_bucket_width(std::int64_t now, std::int64_t since) noexcept;
// The newest report of each kind per time bucket since `since`, oldest first.
Result<std::vector<TimedData>> telemetry_history(Store& store, std::uint32_t num,
                                                 std::int64_t since);

// Nodes with telemetry, the most recently reporting first.
inline constexpr const char* kTelemetrySummarySql =
    "SELECT num, COUNT(*), MAX(time) FROM telemetry GROUP BY num ORDER BY MAX(time) DESC";
Result<TelemetrySummary> map_telemetry_summary_row(const sqlite::Statement& stmt);

// ---------------------------------------------------------------------------------------------
// Traceroutes

Status insert_traceroute(Store& store, std::uint32_t num, std::int64_t time, const json& result);
// Newest first, at most `limit`.
Result<std::vector<TimedData>> load_traceroutes(Store& store, std::uint32_t num,
                                                std::int64_t limit);

// ---------------------------------------------------------------------------------------------
// Waypoints

Status upsert_waypoint(Store& store, const StoredWaypoint& waypoint);
// True when a row was deleted.
Result<bool> delete_waypoint(Store& store, std::uint32_t id);
// Deletes the expired waypoints, then returns the rest, most recently updated first.
Result<std::vector<StoredWaypoint>> load_waypoints(Store& store);
json waypoint_row_to_json(const StoredWaypoint& waypoint);

// ---------------------------------------------------------------------------------------------
// Surveys

// The new survey's id.
Result<std::int64_t> insert_survey(Store& store, std::string_view kind, std::string_view name,
                                   std::int64_t started);
Status insert_survey_sample(Store& store, std::int64_t survey, const SurveySample& sample);
Status end_survey(Store& store, std::int64_t survey, std::int64_t ended);
Status rename_survey(Store& store, std::int64_t survey, std::string_view name);
// Deletes the survey with its samples, compacts the database and saves it at once.
Status delete_survey(Store& store, std::int64_t survey);

// Newest survey first.
Result<std::vector<SurveySummary>> list_surveys(Store& store);
Result<std::optional<SurveySummary>> find_survey_summary(Store& store, std::int64_t survey);
// In time order, the whole survey in memory: for small surveys and tests. A survey of any
// length is read with for_each_survey_sample.
Result<std::vector<SurveySample>> load_survey_samples(Store& store, std::int64_t survey);
Result<std::int64_t> count_survey_samples(Store& store, std::int64_t survey);
// Hands `each` the survey's samples in time order (ties in the order they were stored), read a
// page of kSurveySamplePage at a time: the store's lock is held for one page's reading, never
// while `each` runs, so a week-long survey costs one page of memory and holds no other request
// for long. The first failure of `each` or the store ends it.
inline constexpr std::size_t kSurveySamplePage = 2000;
Status for_each_survey_sample(Store& store, std::int64_t survey,
                              const std::function<Status(const SurveySample&)>& each);

}  // namespace vantrel::store
