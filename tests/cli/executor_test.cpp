// The executor's entry and gates in their order, --help and --version, and the state it settles,
// on a session that holds a picture and no link: none of these cases reaches the radio.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "cli/cli_harness.h"
#include "cli/executor.h"
#include "cli/families.h"
#include "runtime/runtime.h"

namespace vantrel::cli {
namespace {

using testing::Harness;
using testing::kOwn;

using Lines = std::vector<std::string>;

// Pins the order in which the executor decides, using a harness without a link. A table of command
// lines covers the gates, and each row runs live and as a dry run with the same expected lines.
// The other tests cover the missing own node, the settled CliState, the send limit on a manual
// clock, and the option lists, where each option must have exactly one step. The refusal texts
// here carry a {} that with() replaces by the option's name.
const std::string kSettingsRefusal =
    "Not allowed to change settings (--{}). Tick \"May change settings\" in this script's options.";
const std::string kDangerRefusal =
    "Not allowed to restart, reset or remove (--{}). Tick \"May restart or reset\" in this "
    "script's options.";

// Replaces the two characters of the first {} and adds the prefix that Harness::run puts before a
// failure. The text must contain {}: otherwise find gives npos and replace throws.
std::string with(std::string text, std::string_view option) {
    text.replace(text.find("{}"), 2, option);
    return "error: " + text;
}

TEST(CliExecutor, GatesRefuseInTheirOrder) {
    const std::string terminal_only =
        "error: --slog isn't built into Vantrel: it needs equipment plugged into this computer, "
        "which isn't supported";
    // The first flag allows changing settings, the second restarting, resetting and removing.
    const Perms all{true, true}, none{false, false}, settings_only{true, false};
    // Rows with two problems show which gate comes first. With no permissions, --power-riden
    // beside --reboot reports the equipment refusal, so that gate precedes the permissions.
    // --reboot beside --set reports set with no permissions and reboot once settings are allowed,
    // so the settings check precedes the danger check. --help is answered only after the gates:
    // with --reboot it is still refused.
    const struct {
        Lines words;
        // An option can need a permission just for some uses: --pos-fields with a value is refused
        // without the settings permission, while without a value it only prints.
        Perms perms;
        // When two options fail the same gate, the one named isn't simply the first typed: --host
        // --port names port, and --power-wait --slog names slog.
        Lines expected;
    } cases[] = {
        {{}, none, {}},
        {{"vantrel"}, none, {}},
        {{"meshtastic"}, none, {}},
        {{"Vantrel", "--info"}, all, {"error: unexpected value Vantrel (options start with --)"}},
        {{"meshtastic", "--port", "COM3", "--info"},
         all,
         {"error: --port isn't used here: commands go to the radio Vantrel is connected to"}},
        {{"--ble-scan"},
         all,
         {"error: --ble-scan isn't used here: commands go to the radio Vantrel is connected to"}},
        {{"--host", "--port"},
         all,
         {"error: --port isn't used here: commands go to the radio Vantrel is connected to"}},
        {{"--test", "--noproto"},
         all,
         {"error: Vantrel doesn't support --noproto (use Logs \u203a Serial monitor) yet"}},
        {{"--seriallog"},
         all,
         {"error: Vantrel doesn't support --seriallog (use Logs \u203a Save) yet"}},
        {{"--test"}, all, {"error: Vantrel doesn't support --test yet"}},
        {{"--power-wait", "--slog"}, all, {terminal_only}},
        {{"--power-riden", "x", "--reboot"},
         none,
         {"error: --power-riden isn't built into Vantrel: it needs equipment plugged into this "
          "computer, which isn't supported"}},
        {{"--reboot", "--set", "lora.region", "US"}, none, {with(kSettingsRefusal, "set")}},
        {{"--reboot", "--set", "lora.region", "US"},
         settings_only,
         {with(kDangerRefusal, "reboot")}},
        {{"--remove-node", "1", "--set-favorite-node", "2"},
         none,
         {with(kSettingsRefusal, "set-favorite-node")}},
        {{"--pos-fields", "ALTITUDE"}, none, {with(kSettingsRefusal, "pos-fields")}},
        {{"--pos-fields"}, none, {"did Position fields: none"}},
        {{"--help", "--info"}, none, {"did " + std::string(kHelpLine)}},
        {{"--help", "--reboot"}, none, {with(kDangerRefusal, "reboot")}},
        {{"--port", "COM3", "--help"},
         all,
         {"error: --port isn't used here: commands go to the radio Vantrel is connected to"}},
        {{"--version"}, none, {"did Vantrel 0.1.0 (meshtastic CLI 2.7.11 compatible)"}},
        {{"--version", "--help"}, none, {"did " + std::string(kHelpLine)}},
        {{"--dest", "nobody", "--info"}, all, {"error: nobody isn't a node ID (like !a3f2c19e)"}},
        {{"--ch-index", "-1", "--info"}, all, {"error: --ch-index must be a number"}},
        {{"--ch-index", "1.5"}, all, {"error: --ch-index must be a number"}},
        {{"--ch-index="}, all, {"error: --ch-index must be a number"}},
        // A number, but beyond any channel: said as such.
        {{"--ch-index", "4294967296"},
         all,
         {"error: There is no channel 4294967296; channels are numbered 0 to 7"}},
        {{"--ch-index", "18446744073709551616"},
         all,
         {"error: There is no channel 18446744073709551616; channels are numbered 0 to 7"}},
        {{"--ch-index", std::string(30, '9')},
         all,
         {"error: There is no channel " + std::string(24, '9') +
          "\u2026; channels are numbered 0 to 7"}},
        {{"--no-nodes", "--timeout", "soon", "--ch-index", "+3", "--dest", "^all"}, all, {}},
    };
    for (bool dry_run : {false, true}) {
        // The --ch-index rows separate text that isn't a whole number (-1, 1.5, nothing) from
        // numbers beyond 7, even those too big for 64 bits; a value of 30 digits is quoted as its
        // first 24 and an ellipsis. In the last row +3 is accepted and a time-out of soon is no
        // error.
        for (const auto& c : cases) {
            // A new harness for each run, so permissions and picture never carry over from one row
            // to the next.
            Harness h(true, c.perms);
            h.context.dry_run = dry_run;
            EXPECT_EQ(h.run(c.words), c.expected) << ::testing::PrintToString(c.words);
        }
    }
    // The pipe's terminal flag does not open the options that use local equipment.
    Harness pipe;
    pipe.context.terminal = true;
    EXPECT_EQ(pipe.run({"--slog"}), Lines{terminal_only});
}

TEST(CliExecutor, WaitsForTheOwnNodeAfterHelpAndVersion) {
    Harness h(false);
    // --info needs the own node's number, which is missing here. --debug only prints a warning,
    // yet it waits behind the same check.
    EXPECT_EQ(h.run({"--info"}), Lines{"error: The radio hasn't finished connecting"});
    EXPECT_EQ(h.run({"--debug"}), Lines{"error: The radio hasn't finished connecting"});
    EXPECT_EQ(h.run({"--help"}), Lines{"did " + std::string(kHelpLine)});
    EXPECT_EQ(h.run({"--version"}), Lines{"did " + std::string(kVersionLine)});
}

TEST(CliExecutor, SettlesDestinationChannelAndTimeOut) {
    Harness h;
    // Broadcast, written in two ways, and the own node's number all leave remote empty; it is set
    // just for another node.
    for (const char* own : {"^all", "!ffffffff", "!0badcafe"}) {
        auto s = h.settle({"--dest", own});
        ASSERT_TRUE(s.ok()) << own;
        EXPECT_EQ(s->remote, std::nullopt) << own;
    }
    auto remote = h.settle({"--dest", "!a3f2c19e", "--ch-index", "2", "--timeout", "10"});
    ASSERT_TRUE(remote.ok());
    EXPECT_EQ(remote->own_num, kOwn);
    EXPECT_EQ(remote->dest, 0xA3F2C19Eu);
    EXPECT_EQ(remote->remote, 0xA3F2C19Eu);
    EXPECT_EQ(remote->ch_index, 2u);
    EXPECT_EQ(remote->timeout_secs, 10u);
    // An unreadable or empty time-out falls back to 60 seconds instead of failing. Without --dest
    // the destination is broadcast, and without --ch-index the channel stays unset rather than 0.
    auto plain = h.settle({"--timeout", "soon"});
    EXPECT_EQ(plain->dest, 0xFFFFFFFFu);
    EXPECT_EQ(plain->ch_index, std::nullopt);
    EXPECT_EQ(plain->timeout_secs, 60u);
    EXPECT_EQ(h.settle({"--timeout="})->timeout_secs, 60u);

    // A time-out of any size gives a deadline: the clock's end at most, never a wrapped one.
    auto huge = h.settle({"--timeout", "18446744073709551615"});
    ASSERT_TRUE(huge.ok());
    EXPECT_EQ(huge->timeout_secs, 18446744073709551615u);
    // A start above zero makes the sum with the largest 64-bit count overflow if it were added
    // plainly; the deadline must stop at max(), while 10 seconds is added exactly.
    const runtime::TimePoint now{std::chrono::hours(1)};
    EXPECT_EQ(huge->timeout_deadline(now), runtime::TimePoint::max());
    EXPECT_EQ(remote->timeout_deadline(now), now + std::chrono::seconds(10));
}

TEST(CliExecutor, TheSendLimitSpacesTransmittingSteps) {
    Harness h;
    auto clock = std::make_shared<runtime::ManualClock>();
    // The first slot is the current time, so the first step needn't wait; the interval is 5
    // seconds.
    h.context.send_limit = std::make_shared<SendLimit>(clock, clock->now(), 5);
    std::vector<bool> done;
    // Starts one wait and notes whether it has ended. The coroutine gets the vector and an index,
    // not a reference to the element, because later push_back calls may move the storage.
    const auto step = [&] {
        done.push_back(false);
        runtime::spawn(
            h.io.get_executor(),
            [](const CliContext& c, std::vector<bool>& d, std::size_t i) -> runtime::Task<void> {
                auto waiting = wait_send_limit(c);
                co_await std::move(waiting);
                d[i] = true;
            }(h.context, done, done.size() - 1),
            "step");
        h.io.restart();
        // poll runs what is ready and returns, so a step still waiting for the manual clock stays
        // suspended and doesn't block the test.
        h.io.poll();
    };
    step();
    EXPECT_TRUE(done[0]);  // the first step goes at once
    // The first step moved the next slot to 5 s after the start; at 3.5 s the second must wait.
    clock->advance(std::chrono::milliseconds(3500));
    step();
    EXPECT_FALSE(done[1]);
    // 1.5 s to go: the countdown rounds up.
    EXPECT_EQ(h.lines, std::vector<std::string>{"warn Send limit: waiting 2s before transmitting"});
    clock->advance(std::chrono::milliseconds(1500));
    // Advancing the clock reaches the slot at 5 s, but the waiting coroutine resumes only when the
    // io_context runs again.
    h.io.restart();
    h.io.poll();
    EXPECT_TRUE(done[1]);
    // The interval counts on from the slot just used: 5 s plus 5 s, so the third step could go 10
    // s after the start.
    EXPECT_EQ(h.context.send_limit->next_allowed, clock->now() + std::chrono::seconds(5));

    // An interval of any size saturates at the clock's end instead of wrapping into the past.
    h.context.send_limit = std::make_shared<SendLimit>(clock, clock->now(), 18446744073709551615u);
    // The new limit again opens with a free slot, so this step passes at once and only the slot
    // after it saturates.
    step();
    EXPECT_TRUE(done[2]);
    EXPECT_EQ(h.context.send_limit->next_allowed, runtime::TimePoint::max());
}

TEST(CliExecutor, EveryOptionBelongsToOneStep) {
    // The options the executor reads itself, or reads with another option of its family.
    const std::vector<std::string_view> own_steps = {
        "help",        "version",          "dest",           "ch_index", "timeout", "no_nodes",
        "show_fields", "contact_verified", "contact_ignore", "private",  "ack",     "export_format",
        "tunnel_net"};
    for (const CliOption& row : kCliOptions) {
        // Counts the places that claim this option. Zero would mean an option that parses but that
        // nothing handles; two would mean it is handled twice.
        int homes = 0;
        for (const CliFamily& f : cli_families())
            homes += static_cast<int>(std::count(f.options.begin(), f.options.end(), row.name));
        for (const auto* list : {&kRefusedOptions, &kTerminalOnlyOptions, &own_steps})
            homes += static_cast<int>(std::count(list->begin(), list->end(), row.name));
        // These three are refused with texts of their own and sit in none of the lists, so they
        // are counted by name.
        homes += row.name == "noproto" || row.name == "seriallog" || row.name == "test";
        EXPECT_EQ(homes, 1) << row.name;
    }
    // The check in the other direction: a misspelt name in one of these lists would match no
    // option, and its gate or warning would silently never apply.
    for (const auto* list : {&kSettingsOptions, &kDangerOptions, &kNoEffectOptions})
        for (std::string_view name : *list)
            EXPECT_TRUE(std::any_of(kCliOptions.begin(), kCliOptions.end(),
                                    [&](const CliOption& row) { return row.name == name; }))
                << name;
    // Fixed sizes make any entry added to or dropped from the permission lists show up here, so
    // update them together with the lists.
    EXPECT_EQ(kSettingsOptions.size(), 34u);
    EXPECT_EQ(kDangerOptions.size(), 9u);
}

}  // namespace
}  // namespace vantrel::cli
