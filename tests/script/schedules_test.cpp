// The engine loop on the manual clock in Berlin: intervals, daily and weekly schedules across
// the changes of summer time, low battery with its re-arming, node silence and the radio's
// connection edges.
#include "script/engine.h"
#include "script/engine_rig.h"

namespace vantrel::script::testing {
namespace {

std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                    const std::string& part) {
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
              (std::vector<std::string>{
                  "info morning 2026-03-28 09:00", "info morning 2026-03-29 09:00",
                  "info morning 2026-03-30 09:00", "info morning 2026-03-31 09:00"}));
    // Monday 00:30 in Berlin, while it is still Sunday in UTC.
    EXPECT_EQ(lines_with(lines, "info weekly"),
              (std::vector<std::string>{"info weekly 2026-03-30 00:30"}));
}

TEST_F(FallBack, ATimeInTheRepeatedHourFiresOnce) {
    load();
    save("a", "at 2:30\n  log daily {time}");
    (void)start("a");
    advance(std::chrono::hours(4), 5s);
    EXPECT_EQ(lines_with(log_of("a"), "info daily"),
              (std::vector<std::string>{"info daily 02:30"}));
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
              (std::vector<std::string>{
                  "info Listening: when a radio connects; when the radio disconnects",
                  "info When a radio connects", "info up", "info When the radio disconnects",
                  "info down"}));
}

// The edges follow the link, not the channel: through a reconnect window the channel keeps the
// session whose link has gone, and a link that went and came back between two ticks is both
// edges, once each, the loss first.
TEST_F(Schedules, ConnectionEdgesFollowTheLink) {
    load();
    save("a",
         "when connected\n  log up\nwhen disconnected\n  log down\n  meshtastic --version\n  log "
         "after");
    (void)start("a");
    auto session = connect();
    advance(5s, 5s);
    lose_link(*session);
    advance(5s, 5s);
    advance(20s, 5s);  // still without a link: no further edge
    session = connect();
    advance(5s, 5s);
    lose_link(*session);
    session = connect();
    advance(10s, 5s);
    EXPECT_EQ(
        lines_with(log_of("a"), ""),
        (std::vector<std::string>{
            "info Listening: when a radio connects; when the radio disconnects",
            "info When a radio connects", "info up", "info When the radio disconnects", "info down",
            "error Line 5: No radio connected", "info When a radio connects", "info up",
            // The radio is back by the time the block runs.
            "info When the radio disconnects", "info down",
            "did Vantrel 0.1.0 (meshtastic CLI 2.7.11 compatible)", "info after",
            "info When a radio connects", "info up"}));
}

radio::RadioInfo heron_picture() {
    radio::RadioInfo picture;
    proto::NodeInfo& n = picture.nodes[42];
    n.num = 42;
    n.user.emplace().long_name = "Heron 18";
    n.user->short_name = "HE18";
    n.device_metrics.emplace().battery_level = 87;
    return picture;
}

using MessageMatching = EngineRig;

TEST_F(MessageMatching, EachFilterDecidesWhichBlocksFire) {
    load();
    save("a",
         "when message on longfast\n  log plain on {channel} from {sender} ({sender_short}, "
         "{battery})\n"
         "when direct message\n  log direct\n"
         "when message on channel 2\n  log two\n"
         "when message from he18 containing STATUS\n  log status\n"
         "when direct message on 0\n  log never\n"
         "when message\n  log any\n");
    (void)start("a");
    connect(heron_picture());
    const auto message = [&](Json to, std::uint32_t channel, std::string text) {
        Json data = {{"fromNode", 42}, {"channel", channel}, {"text", std::move(text)}};
        if (!to.is_null()) data["toNode"] = std::move(to);
        engine->match_message(std::move(data));
        advance(3min);  // each block has ended before the next message
    };
    message(4294967295u, 0, "Status?");
    message(Json(), 0, "hello");  // no destination: direct
    message(4294967295u, 2, "on two");
    std::vector<std::string> blocks;
    for (const auto& line : log_of("a"))
        if (line.rfind("info When", 0) != 0 && line.rfind("info Listening", 0) != 0)
            blocks.push_back(line);
    EXPECT_EQ(blocks, (std::vector<std::string>{"info plain on LongFast from Heron 18 (HE18, 87)",
                                                "info status", "info any", "info direct",
                                                "info any", "info two", "info any"}));
    // A reaction and a message this program sent reach no block (the mesh sink holds them back);
    // nor does a message while no radio is connected.
    disconnect();
    message(4294967295u, 0, "Status?");
    EXPECT_EQ(count_in_log("a", "info any"), 3u);
}

TEST_F(MessageMatching, ANewNodeFiresEveryNodeTriggerAReturningOneOnlyThoseNamingIt) {
    load();
    save("a",
         "when a new node appears\n  log new {node} {battery}\nwhen node \"heron 18\" appears\n  "
         "log heron {node_id}");
    EXPECT_EQ(start("a"), "null");
    const Json data = {
        {"num", 42},
        {"info",
         {{"user", {{"longName", "Heron 18"}}}, {"deviceMetrics", {{"batteryLevel", 101}}}}}};
    engine->fire_node_triggers(42, true, data);
    advance(1s);
    engine->fire_node_triggers(42, false, data);
    advance(1s);
    EXPECT_EQ(log_of("a"), (std::vector<std::string>{
                               "info Listening: when a new node appears; when \"heron 18\" appears",
                               "info When a new node appears", "info When \"heron 18\" appears",
                               "info new Heron 18 powered", "info heron !0000002a",
                               "info When \"heron 18\" appears", "info heron !0000002a"}));
}

}  // namespace
}  // namespace vantrel::script::testing
