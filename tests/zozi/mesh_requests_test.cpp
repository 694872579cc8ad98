// The traceroute result and the telemetry request payloads.
#include "zozi/mesh_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json_text.h"

namespace vantrel::zozi {
namespace {

using namespace std::chrono_literals;

// SNR values arrive in quarter decibels: 24 / 4 gives 6.0, 23 / 4 gives 5.75 and -37 / 4 gives
// -9.25, while -128 means unknown and becomes null. Each direction has one more SNR than it has
// nodes listed, so the empty "towards" still comes with one value.
TEST(TracerouteJson, QuarterDecibelsAndUnknownsAsNull) {
    proto::RouteDiscovery route;
    route.snr_towards = {24};
    route.route_back = {0x11, 0x22};
    route.snr_back = {23, -37, -128};
    const Json result = traceroute_json(0, 0xabcd, route, 1700000000000);
    EXPECT_EQ(
        json::json_to_text(result),
        R"({"back":[17,34],"from":0,"snrBack":[5.75,-9.25,null],"snrTowards":[6.0],"time":1700000000000,"to":43981,"towards":[]})");
}

// Both waits fit 20 s plus 10 s per hop: 3 hops give 20 + 30 = 50 s and 7 hops give 20 + 70 = 90
// s.
TEST(TracerouteJson, TheWaitGrowsWithTheHopLimit) {
    EXPECT_EQ(traceroute_timeout(3), runtime::Duration(50s));
    EXPECT_EQ(traceroute_timeout(7), runtime::Duration(90s));
}

TEST(TelemetryRequest, TheKindIsMatchedExactly) {
    // Names that match no kind, including the empty one and "Power" with a capital, fall back to
    // device metrics instead of failing.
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
    // The chosen variant has to be written even with no values in it, because the empty object is
    // what names the kind of metrics asked for.
    EXPECT_EQ(telemetry_json_string(telemetry_request("power")), R"({"powerMetrics":{}})");
}

}  // namespace
}  // namespace vantrel::zozi

#include "zozi/conversation_key.h"

namespace vantrel::zozi {
namespace {

TEST(ConversationKey, ChannelsDirectMessagesAndTheirTexts) {
    constexpr std::uint32_t B = 0xFFFFFFFF;
    // A readable number must also be in its shortest spelling, so "ch:03" reads as 3 and is
    // refused in favour of "ch:3". Channels run from 0 to 7, and a direct message needs a node
    // number other than 0 and the broadcast address 4294967295. Long keys are cut to 64 characters
    // in the error, "dm:" plus 61 digits, before the ellipsis.
    const std::pair<std::string, Result<ConversationTarget>> cases[] = {
        {"ch:0", ConversationTarget{B, 0}},
        {"ch:7", ConversationTarget{B, 7}},
        // One conversation has one key: a number written another way names none.
        {"ch:+3", fail("Unknown conversation ch:+3 (its key is written ch:3)")},
        {"ch:03", fail("Unknown conversation ch:03 (its key is written ch:3)")},
        {"ch:00", fail("Unknown conversation ch:00 (its key is written ch:0)")},
        {"dm:01", fail("Unknown conversation dm:01 (its key is written dm:1)")},
        {"dm:+42", fail("Unknown conversation dm:+42 (its key is written dm:42)")},
        {"dm:" + std::string(70, '0') + "1",
         fail("Unknown conversation dm:" + std::string(61, '0') +
              "\u2026 (its key is written dm:1)")},
        {"ch:8", fail("No such channel")},
        // A number that can't be read: the integer reader's text is only the cause.
        {"ch:", fail("Unknown conversation ch:")},
        {"ch:-1", fail("Unknown conversation ch:-1")},
        {"ch:+", fail("Unknown conversation ch:+")},
        {"ch: 1", fail("Unknown conversation ch: 1")},
        {"ch:4294967296", fail("Unknown conversation ch:4294967296")},
        {"dm:42", ConversationTarget{42, 0}},
        {"dm:4294967294", ConversationTarget{4294967294u, 0}},
        {"dm:", fail("Unknown conversation dm:")},
        {"dm:4294967295", fail("Unknown conversation dm:4294967295")},
        {"dm:0", fail("Unknown conversation dm:0")},
        {"dm:" + std::string(70, '9'),
         fail("Unknown conversation dm:" + std::string(61, '9') + "\u2026")},
        {"CH:1", fail("Unknown conversation CH:1")},
        {"dm 1", fail("Unknown conversation dm 1")},
        {"", fail("Unknown conversation ")},
    };
    for (const auto& [key, want] : cases) {
        const auto got = parse_conversation_key(key);
        // The value may only be read on success, so a mismatch ends the test here before either
        // branch runs.
        ASSERT_EQ(got.ok(), want.ok()) << key;
        if (got.ok())
            EXPECT_EQ(*got, *want) << key;
        else
            EXPECT_EQ(got.message(), want.message()) << key;
    }
}

}  // namespace
}  // namespace vantrel::zozi
