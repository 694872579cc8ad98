// The texts that show parsed values to the user.
#include <gtest/gtest.h>

#include <limits>

#include "script/describe.h"

namespace vantrel::script {
namespace {

// The largest unit that divides the duration evenly is used, so 90000 s is 25 h rather than a day
// and a bit, and 61 s stays in seconds. The 64-bit maximum is no multiple of 60 and must print
// without wrapping.
TEST(Describe, Durations) {
    const struct {
        Duration seconds;
        const char* text;
    } cases[] = {
        {86400, "1 day"},
        {172800, "2 days"},
        {90000, "25 h"},
        {3600, "1 h"},
        {5400, "90 min"},
        {3660, "61 min"},
        {60, "1 min"},
        {59, "59 s"},
        {61, "61 s"},
        {1, "1 s"},
        {std::numeric_limits<Duration>::max(), "18446744073709551615 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_duration(c.seconds), c.text) << c.seconds;
}

TEST(Describe, Parts) {
    EXPECT_EQ(describe_time_of_day(0), "00:00");
    EXPECT_EQ(describe_time_of_day(510), "08:30");
    EXPECT_EQ(describe_time_of_day(1439), "23:59");
    EXPECT_EQ(describe_node_ref(NodeNum{0x2a}), "!0000002a");
    EXPECT_EQ(describe_node_ref(NodeNum{0xffffffff}), "!ffffffff");
    // The quotes keep a name made of digits apart from a node number.
    EXPECT_EQ(describe_node_ref(NodeName{"99999999999"}), "\"99999999999\"");
    EXPECT_EQ(describe_channel_ref(ChannelIndex{2}), "channel 2");
    EXPECT_EQ(describe_channel_ref(ChannelName{"Storm Ops"}), "\"Storm Ops\"");
    // Levels are written in plain decimals without an exponent, even at 1e21, and values outside 0
    // to 100 are shown unchanged.
    const struct {
        double level;
        const char* text;
    } levels[] = {{20, "20%"},
                  {20.5, "20.5%"},
                  {12.25, "12.25%"},
                  {-5, "-5%"},
                  {1e21, "1000000000000000000000%"},
                  {0.0000001, "0.0000001%"},
                  {150, "150%"}};
    for (const auto& l : levels) EXPECT_EQ(describe_battery_level(l.level), l.text) << l.level;
}

TEST(Describe, Schedules) {
    // Day 6 is Sunday, and the second number is the minute of the day, so 5 gives 00:05.
    EXPECT_EQ(describe_trigger(Schedule(Weekly{6, 5})), "every Sunday at 00:05");
    EXPECT_EQ(describe_trigger(Schedule(Daily{1439})), "every day at 23:59");
    EXPECT_EQ(describe_trigger(Schedule(Interval{600})), "every 10 min");
    // Only the direct flag is set; the empty filters add no words.
    EXPECT_EQ(describe_trigger(TriggerEvent(Message{true, {}, {}, {}})),
              "when a direct message arrives");
}

}  // namespace
}  // namespace vantrel::script
