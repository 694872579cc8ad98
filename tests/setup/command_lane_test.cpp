// The shell's command lane only hands requests out: the commands that read a map file, a survey
// or a history of any length run off it, so a quick command sent behind a slow one answers while
// the slow one is still held; and a quit waits for none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/fake_shell.h"
#include "maps/commands/maps_commands.h"
#include "maps/library.h"
#include "maps/maps_fixture.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/worker_pool.h"
#include "setup/setup.h"
#include "store/tracks.h"
#include "support/dispatch.h"
#include "support/mesh_fixture.h"
#include "survey/commands/survey_commands.h"
#include "survey/survey.h"
#include "vault/temp_folder.h"
#include "zozi/commands/message_commands.h"
#include "zozi/commands/node_commands.h"
#include "zozi/commands/storage_commands.h"
#include "zozi/zozi.h"

namespace vantrel::setup {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The commands that answer on the lane: from memory, from a small bounded query, or by
// starting something and returning. A command that reads a file the user chose or holds, a
// survey or history of any length, or the network, is off_lane or async instead; adding a
// synchronous command means adding it here, knowing it answers at once.
const std::set<std::string, std::less<>> kOnTheLane = {
    "accept_key",
    "action_cli",
    "app_info",
    "connection_test_cancel",
    "contact_parse",
    "contact_share",
    "delivery",
    "forget_node",
    "gps_ports",
    "list_devices",
    "list_nodes",
    "logbook_add",
    "logbook_set",
    "logbook_status",
    "map_cancel",
    "mark_read",
    "packet_stats",
    "parse_channel_url",
    "position_error",
    "position_push",
    "position_status",
    "position_stop_all",
    "qr_svg",
    "radio_set_no_nodes",
    "reprobe_device",
    "script_delete",
    "script_logs",
    "script_save",
    "script_start",
    "script_stop",
    "scripts_list",
    "scripts_status",
    "serial_monitor_stop",
    "serial_monitor_write",
    "storage_set_retention",
    "storage_status",
    "store_forward_routers",
    "survey_rename",
    "survey_status",
    "survey_stop",
    "tray_set",
    "waypoints",
};

// Those that read a user's map files, a survey of any length or the message history.
const std::set<std::string, std::less<>> kOffTheLane = {
    "conversations",   "delete_backup", "delivery_history", "list_backups", "logbook_delete",
    "logbook_read",    "map_delete",    "map_list",         "messages",     "search_messages",
    "survey_delete",   "survey_export", "survey_samples",   "surveys_list", "telemetry",
    "telemetry_nodes", "traceroutes",
};

TEST(CommandLane, EveryCommandOnTheLaneIsOneChosenToAnswerThere) {
    vault::testing::TempFolder data;
    auto built = setup_app(std::make_shared<app::FakeShell>(data.path()),
                           runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    ASSERT_NE(built->app->off_lane, nullptr);
    for (std::string_view name : built->commands->names()) {
        const app::Mode mode = built->commands->find(name)->mode;
        if (mode == app::Mode::sync) {
            EXPECT_TRUE(kOnTheLane.contains(name))
                << name
                << " runs on the command lane: make it off_lane or async, or add it to "
                   "the lane's list if it answers at once whatever the user holds";
        }
        if (kOffTheLane.contains(name)) {
            EXPECT_EQ(mode, app::Mode::off_lane) << name;
        }
    }
    for (const auto& name : kOffTheLane) EXPECT_NE(built->commands->find(name), nullptr) << name;
    (void)end_application(*built);
}

// A gate the test opens: what waits on it is "slow" for exactly as long as the test wants.
struct Gate {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool open = false;
    mutable int waiting = 0;

    void pass() const {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --waiting;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    bool wait_for_waiter(std::chrono::seconds limit) const {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return waiting > 0; });
    }
};

// A map file whose reading takes as long as the gate stays shut: the map library asks its clock
// the time when a question starts and while it runs.
class GatedClock final : public runtime::Clock {
  public:
    explicit GatedClock(const Gate& gate) : gate_(gate) {}
    runtime::TimePoint now() const override {
        gate_.pass();
        return real_.now();
    }
    std::int64_t unix_ms() const override { return real_.unix_ms(); }
    runtime::TimerId schedule(runtime::TimePoint when, std::function<void()> fn) override {
        return real_.schedule(when, std::move(fn));
    }
    void cancel(runtime::TimerId id) override { real_.cancel(id); }

  private:
    const Gate& gate_;
    runtime::ManualClock real_;
};

// One answer, and when it came.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> text;
    SteadyClock::time_point at;

    bool wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return text.has_value(); });
    }
    bool answered() {
        std::lock_guard lock(mutex);
        return text.has_value();
    }
};

struct LaneRig {
    vault::testing::TempFolder folder;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    app::CommandTable table;
    std::shared_ptr<zozi::History> history =
        testing::test_history(folder.path(), runtime::shared_runtime().executor(), clock);
    std::shared_ptr<zozi::Zozi> zozi = std::make_shared<zozi::Zozi>(history, EventSink{}, clock);
    std::shared_ptr<store::Store> store = zozi::open_radio_store(*history, 0x1234);
    std::shared_ptr<maps::Maps> maps = std::make_shared<maps::Maps>(folder.path() / "maps");
    Gate map_gate;
    // Requests reach the table as the window hands them over: one lane, in arrival order.
    runtime::WorkerPool lane{1, 1024};
    std::int64_t survey = 0;

    LaneRig() {
        app->executor = runtime::shared_runtime().executor();
        app->off_lane = std::make_shared<runtime::WorkerPool>(4, 256);
        app->states.manage(zozi);
        app->states.manage(maps);
        app->states.manage(std::make_shared<survey::SurveyState>(
            zozi, nullptr, std::nullopt, EventSink{}, clock, runtime::shared_runtime().executor()));
        survey::register_survey_commands(table);
        zozi::register_storage_commands(table, {});
        zozi::register_message_commands(table);
        zozi::register_node_commands(table);
        maps::register_maps_commands(table);
        std::filesystem::create_directories(maps->folder);
        maps::testing::write_mbtiles(maps->folder / "slow.mbtiles", {{"name", "Slow"}});
        maps->limits.clock = std::make_shared<GatedClock>(map_gate);
        survey = *store::insert_survey(*store, "wardrive", "Week", clock->unix_ms());
        store::SurveySample sample;
        sample.from_node = 7;
        sample.time = clock->unix_ms();
        (void)store::insert_survey_sample(*store, survey, sample);
    }
    ~LaneRig() {
        map_gate.release();
        lane.join();
        app->off_lane->join();
    }

    std::shared_ptr<Answer> send(const std::string& name, Json args) {
        auto answer = std::make_shared<Answer>();
        auto request = std::make_shared<app::CommandRequest>(
            app::CommandRequest{name, std::move(args), app::Reply([answer](Result<std::string> r) {
                                    std::lock_guard lock(answer->mutex);
                                    answer->text = r ? *r : "error: " + r.message();
                                    answer->at = SteadyClock::now();
                                    answer->cv.notify_all();
                                })});
        EXPECT_TRUE(
            lane.post([this, request] { app::handle_request(table, app, std::move(*request)); }));
        return answer;
    }
};

// What holds a command: the reading of its map file, the map library's lock of the open maps
// (which a tile lookup holds), or the store it reads.
enum class Held { map_file, open_maps, store };

struct SlowCase {
    const char* command;
    Json args;
    Held by = Held::store;
};

TEST(CommandLane, AQuickCommandAnswersWhileEachSlowOneIsStillHeld) {
    const SlowCase cases[] = {
        {"map_list", Json::object(), Held::map_file},
        {"map_delete", {{"file", "slow.mbtiles"}}, Held::open_maps},
        {"surveys_list", Json::object()},
        {"survey_samples", {{"id", 1}}},
        {"survey_export", {{"id", 1}, {"format", "gpx"}, {"path", "export.gpx"}}},
        {"survey_delete", {{"id", 1}}},
        {"messages", {{"conv", "ch:0"}}},
        {"search_messages", {{"query", "hello"}}},
        {"conversations", Json::object()},
        {"delivery_history", {{"days", 7}}},
        {"telemetry", {{"node", 7}, {"since", 0}}},
        {"telemetry_nodes", Json::object()},
        {"traceroutes", {{"node", 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        LaneRig rig;
        Json args = c.args;
        if (args.contains("id")) args["id"] = rig.survey;
        if (args.contains("path")) args["path"] = (rig.folder.path() / "export.gpx").string();
        std::optional<store::Store::Connection> store_held;
        std::unique_lock maps_held(rig.maps->open_mutex, std::defer_lock);
        if (c.by == Held::store) store_held.emplace(rig.store->lock());
        if (c.by == Held::open_maps) maps_held.lock();
        const auto sent = SteadyClock::now();
        auto slow = rig.send(c.command, args);
        if (c.by == Held::map_file) {
            ASSERT_TRUE(rig.map_gate.wait_for_waiter(60s));
        }
        std::vector<std::shared_ptr<Answer>> quick = {rig.send("survey_status", Json::object()),
                                                      rig.send("storage_status", Json::object())};
        for (auto& q : quick) ASSERT_TRUE(q->wait(60s));
        EXPECT_FALSE(slow->answered());  // still held while the quick ones answered
        for (auto& q : quick) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(q->at - sent).count();
            std::printf("[ figure ] %s held, quick answer after %lld ms\n", c.command,
                        static_cast<long long>(ms));
            EXPECT_EQ(q->text->rfind("error", 0), std::string::npos) << *q->text;
        }
        store_held.reset();
        if (maps_held.owns_lock()) maps_held.unlock();
        rig.map_gate.release();
        ASSERT_TRUE(slow->wait(60s));
    }
}

// A quit waits for no command: the end of the application returns while a map file's reading
// is still held, telling how many were left running.
TEST(CommandLane, TheEndOfTheApplicationDoesNotWaitForAHeldCommand) {
    LaneRig rig;
    auto slow = rig.send("map_list", Json::object());
    ASSERT_TRUE(rig.map_gate.wait_for_waiter(60s));
    ASSERT_TRUE(rig.send("storage_status", Json::object())->wait(60s));
    Application application{rig.app, nullptr};
    EXPECT_GE(end_application(application), 1u);
    EXPECT_FALSE(slow->answered());
    rig.map_gate.release();
    ASSERT_TRUE(slow->wait(60s));
}

}  // namespace
}  // namespace vantrel::setup
