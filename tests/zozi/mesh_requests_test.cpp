// The traceroute result and the telemetry request payloads.
#include "zozi/mesh_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json_text.h"

namespace vantrel::zozi {
namespace {

using namespace std::chrono_literals;

TEST(TracerouteJson, QuarterDecibelsAndUnknownsAsNull) {
    proto::RouteDiscovery route;
    route.snr_towards = {24};
    route.route_back = {0x11, 0x22};
    route.snr_back = {23, -37, -128};
    const Json result = traceroute_json(0, 0xabcd, route, 1700000000000);
    EXPECT_EQ(json::json_to_text(result),
              R"({"back":[17,34],"from":0,"snrBack":[5.75,-9.25,null],"snrTowards":[6.0],"time":1700000000000,"to":43981,"towards":[]})");
}

TEST(TracerouteJson, TheWaitGrowsWithTheHopLimit) {
    EXPECT_EQ(traceroute_timeout(3), runtime::Duration(50s));
    EXPECT_EQ(traceroute_timeout(7), runtime::Duration(90s));
}

TEST(TelemetryRequest, TheKindIsMatchedExactly) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"environment", proto::Telemetry::environment_metrics},
        {"air_quality", proto::Telemetry::air_quality_metrics},
        {"airquality", proto::Telemetry::air_quality_metrics},
        {"power", proto::Telemetry::power_metrics},
        {"Power", proto::Telemetry::device_metrics},
        {"local_stats", proto::Telemetry::local_stats},
        {"localstats", proto::Telemetry::local_stats},
        {"device", proto::Telemetry::device_metrics},
        {"", proto::Telemetry::device_metrics},
    };
    for (const auto& [kind, index] : cases) {
        const proto::Telemetry t = telemetry_request(kind);
        EXPECT_EQ(t.variant.index(), index) << kind;
        EXPECT_EQ(t.time, 0u);
    }
    EXPECT_EQ(telemetry_json_string(telemetry_request("power")), R"({"powerMetrics":{}})");
}

}  // namespace
}  // namespace vantrel::zozi
