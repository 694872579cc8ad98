// The engine loop on the manual clock in Berlin: intervals, daily and weekly schedules across
// the changes of summer time, low battery with its re-arming, node silence and the radio's
// connection edges.
#include "script/engine.h"
#include "script/engine_rig.h"

namespace vantrel::script::testing {
namespace {

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// Saturday 28 March 2026, 00:00 in Berlin; summer time begins on Sunday the 29th at 02:00.
struct SpringForward : EngineRig {
    SpringForward() : EngineRig(utc_ms(2026, 3, 27, 23, 0)) {}
};
// Sunday 25 October 2026, 01:00 summer time; at 03:00 the clocks go back to 02:00.
struct FallBack : EngineRig {
    FallBack() : EngineRig(utc_ms(2026, 10, 24, 23, 0)) {}
};
using Schedules = EngineRig;

TEST_F(Schedules, AnIntervalFiresAtTheFirstTickAfterEachPeriod) {
    load();
    advance(2500ms, 500ms);  // the script starts between two ticks
    save("a", "every 1 min\n  log tick");
    (void)start("a");
    const std::int64_t started = clock->unix_ms();
    advance(10min, 2500ms);  // every pass sees the time of its tick
    const auto entries = script_logs(*engine, "a");
    std::vector<std::int64_t> ticks;
    for (const auto& e : entries)
        if (e.text == "tick") ticks.push_back(e.time);
    ASSERT_EQ(ticks.size(), 9u);  // the tenth comes at the first tick past ten minutes
    EXPECT_GE(ticks[0] - started, 60'000);
    EXPECT_LT(ticks[0] - started, 65'000);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 60'000);
        EXPECT_LT(ticks[i] - ticks[i - 1], 65'000);
    }
}

TEST_F(SpringForward, DailyAndWeeklySchedulesKeepToLocalTime) {
    load();
    save("a",
         "every day at 02:30\n  log daily {date}\n"
         "every day at 09:00\n  log morning {date} {time}\n"
         "every monday at 00:30\n  log weekly {date} {time}");
    (void)start("a");
    advance(std::chrono::hours(96), 5s);  // to Wednesday 1 April, 01:00
    const auto lines = log_of("a");
    // 02:30 doesn't happen on the 29th: the clocks jump from 02:00 to 03:00.
    EXPECT_EQ(lines_with(lines, "info daily"),
              (std::vector<std::string>{"info daily 2026-03-28", "info daily 2026-03-30",
                                        "info daily 2026-03-31"}));
    EXPECT_EQ(lines_with(lines, "info morning"),
              (std::vector<std::string>{"info morning 2026-03-28 09:00", "info morning 2026-03-29 09:00",
                                        "info morning 2026-03-30 09:00", "info morning 2026-03-31 09:00"}));
    // Monday 00:30 in Berlin, while it is still Sunday in UTC.
    EXPECT_EQ(lines_with(lines, "info weekly"), (std::vector<std::string>{"info weekly 2026-03-30 00:30"}));
}

TEST_F(FallBack, ATimeInTheRepeatedHourFiresOnce) {
    load();
    save("a", "at 2:30\n  log daily {time}");
    (void)start("a");
    advance(std::chrono::hours(4), 5s);
    EXPECT_EQ(lines_with(log_of("a"), "info daily"), (std::vector<std::string>{"info daily 02:30"}));
}

TEST_F(Schedules, StoppingAndStartingAgainWithinTheMinuteFiresAgain) {
    load();
    advance(std::chrono::hours(10), 5s);  // 20:00 in Berlin
    save("a", "at 20:00\n  log evening");
    (void)start("a");
    advance(10s, 5s);
    (void)run("script_stop", Json{{"id", "a"}});
    (void)start("a");
    advance(10s, 5s);
    EXPECT_EQ(count_in_log("a", "info evening"), 2u);
}

proto::NodeInfo node_with_battery(std::uint32_t num, std::uint32_t level, std::uint32_t heard_s) {
    proto::NodeInfo n;
    n.num = num;
    n.last_heard = heard_s;
    n.device_metrics.emplace().battery_level = level;
    return n;
}

TEST_F(Schedules, LowBatteryFiresOncePerEpisodeAndReArmsFiveAbove) {
    load();
    save("a", "when battery of !0000002a below 20\n  log low {battery}");
    (void)start("a");
    const auto heard = static_cast<std::uint32_t>(clock->unix_ms() / 1000);
    radio::RadioInfo picture;
    picture.nodes[42] = node_with_battery(42, 19, heard);
    advance(10s, 5s);  // no radio: nothing is looked at
    EXPECT_EQ(count_in_log("a", "info low 19"), 0u);
    auto session = connect(picture);
    const auto reading = [&](std::uint32_t level) {
        session->picture.nodes[42].device_metrics->battery_level = level;
        advance(10s, 5s);
    };
    reading(19);
    reading(18);
    reading(22);  // not enough to re-arm
    reading(19);
    reading(25);  // re-armed
    reading(19);
    EXPECT_EQ(lines_with(log_of("a"), "info low"),
              (std::vector<std::string>{"info low 19", "info low 19"}));
}

TEST_F(Schedules, ANodeSilenceFiresOncePerSilence) {
    load();
    save("a", "when node !0000002a silent for 10 min\n  log quiet {node_id}");
    (void)start("a");
    const auto now_s = [&] { return static_cast<std::uint32_t>(clock->unix_ms() / 1000); };
    radio::RadioInfo picture;
    picture.nodes[42] = node_with_battery(42, 80, now_s() - 11 * 60);
    auto session = connect(picture);
    advance(1min, 5s);
    EXPECT_EQ(count_in_log("a", "info quiet !0000002a"), 1u);
    session->picture.nodes[42].last_heard = now_s();  // heard again
    advance(9min, 5s);
    EXPECT_EQ(count_in_log("a", "info quiet !0000002a"), 1u);
    advance(2min, 5s);
    EXPECT_EQ(count_in_log("a", "info quiet !0000002a"), 2u);
}

TEST_F(Schedules, ConnectionEdgesFireOnTheNextTick) {
    load();
    save("a", "when connected\n  log up\nwhen disconnected\n  log down");
    (void)start("a");
    advance(10s, 5s);
    connect();
    advance(5s, 5s);
    disconnect();
    advance(5s, 5s);
    // Connected and gone again between two ticks: neither edge is seen.
    connect();
    disconnect();
    advance(10s, 5s);
    EXPECT_EQ(lines_with(log_of("a"), "info "),
              (std::vector<std::string>{"info Listening: when a radio connects; when the radio disconnects",
                                        "info When a radio connects", "info up",
                                        "info When the radio disconnects", "info down"}));
}

}  // namespace
}  // namespace vantrel::script::testing
