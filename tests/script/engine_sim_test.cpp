// Scripts against the simulated radio on the manual clock, through the dispatcher as the page
// starts them: messages from a simulated node reach a `when message` block through the mesh
// fan-out and get their reply, and a schedule sends a text each minute within its send interval.
#include <gtest/gtest.h>

#include "app/event_sink.h"
#include "cli/commands/cli_commands.h"
#include "proto/ports.h"
#include "script/commands/script_commands.h"
#include "script/engine.h"
#include "script/engine_rig.h"
#include "setup/mesh_state.h"
#include "support/command_scenario.h"
#include "zozi/fanout.h"

namespace vantrel::script::testing {
namespace {

struct ScriptsOnTheRadio : vantrel::testing::CommandScenario {
    std::shared_ptr<runtime::SetOnceCell<zozi::ScriptTriggers>> cell =
        std::make_shared<runtime::SetOnceCell<zozi::ScriptTriggers>>();
    std::shared_ptr<Engine> engine;

    void SetUp() override {
        berlin_time_zone();
        history = vantrel::testing::test_history(folder.path(), io.get_executor(), clock);
        zozi::MeshSinks sinks;
        sinks.engine = cell;
        zozi =
            std::make_shared<zozi::Zozi>(history, zozi::mesh_event_fanout(std::move(sinks)), clock);
        // The radio's store is open, so its messages are stored and raise their events.
        ASSERT_NE(zozi::open_radio_store(*history, sim::SimConfig{}.own.num), nullptr);
        customize_env = [this](radio::RadioEnv& env) {
            setup::attach_mesh_hooks(env, [this] { return zozi; });
        };
        connect();
        engine = start_engine(zozi, radio->state.subscribe(), app::wrapped_sink(shell, "script"),
                              clock, io.get_executor());
        cell->set(engine);
        app->states.manage(zozi);
        app->states.manage(engine);
        register_script_commands(table);
        cli::register_cli_commands(table);
        ASSERT_EQ(run("scripts_list", Json::object()), "[]");
    }
    void TearDown() override {
        if (engine) stop_all_scripts(*engine);
        // The mesh's fan-out reaches the engine through its cell, which holds it weakly: once
        // the test lets go, the engine and the mesh end.
        const std::weak_ptr<Engine> engine_gone = engine;
        const std::weak_ptr<zozi::Zozi> zozi_gone = zozi;
        engine.reset();
        cell.reset();
        app.reset();
        zozi.reset();
        // The engine's loop and the replies' delivery follow-ups sleep on the test clock: let
        // them see that the engine is gone, and end.
        for (int i = 0; i < 200; ++i) {
            clock->advance(std::chrono::seconds(1));
            runtime::testing::poll(io);
        }
        EXPECT_TRUE(engine_gone.expired());
        CommandScenario::TearDown();
        EXPECT_TRUE(zozi_gone.expired());
    }

    void save_and_start(const std::string& id, const std::string& source,
                        Json extra = Json::object()) {
        Json def = {{"id", id}, {"name", id}, {"source", source}};
        def.update(extra);
        const std::string saved = run("script_save", Json{{"script", def}});
        ASSERT_EQ(saved.find("error"), std::string::npos) << saved;
        ASSERT_EQ(run("script_start", Json{{"id", id}, {"enabled", true}}), "null");
    }

    // The texts the radio was given to send, as "to text".
    std::vector<std::string> texts_sent() const {
        std::vector<std::string> out;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (!d || d->portnum != proto::port_number(proto::PortNum::TEXT_MESSAGE_APP)) continue;
            out.push_back(std::to_string(p.to) + " " +
                          std::string(d->payload.begin(), d->payload.end()));
        }
        return out;
    }
    std::vector<std::string> log_of(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : script_logs(*engine, id)) out.push_back(e.level + " " + e.text);
        return out;
    }
};

TEST_F(ScriptsOnTheRadio, AMessageFromANodeGetsItsReply) {
    save_and_start("reply",
                   "when message contains ping\n"
                   "  meshtastic --dest {sender_id} --sendtext \"pong {text}\"");
    const std::uint32_t from = node(0);
    sim->send_text(from, own(), 0, "Ping?");
    advance(5s);
    sim->send_text(from, own(), 0, "nothing to see");
    advance(5s);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{std::to_string(from) + " pong Ping?"}));
    const auto lines = log_of("reply");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("info When a message arrives containing \"ping\" (from ", 0), 0u)
        << lines[1];
    EXPECT_EQ(
        run("scripts_status", Json::object()),
        R"([{"id":"reply","state":"listening","error":null,"triggers":["when a message arrives containing \"ping\""]}])");
}

TEST_F(ScriptsOnTheRadio, AScheduleSendsATextEachMinuteWithinItsSendInterval) {
    save_and_start("fast", "every 1 min\n  meshtastic --sendtext fast");
    save_and_start("slow", "every 1 min\n  meshtastic --sendtext slow",
                   Json{{"sendIntervalSecs", 90}});
    advance(5min + 1s, 1s);
    std::size_t fast = 0, slow = 0;
    for (const auto& t : texts_sent()) {
        fast += t.ends_with(" fast");
        slow += t.ends_with(" slow");
    }
    EXPECT_EQ(fast, 5u);
    // The second minute's text waits out the rest of the 90 s: at 60, 150 and 240 s.
    EXPECT_EQ(slow, 3u);
    const auto lines = log_of("slow");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "warn Send limit: waiting 30s before transmitting"),
        lines.end());
}

// The radio goes away for longer than a tick, inside the reconnect window: the loss fires
// `when disconnected` at once, command lines meanwhile fail with no radio and log nothing as
// done, and the return fires `when connected`, each once.
TEST_F(ScriptsOnTheRadio, ALostLinkIsNoRadioUntilItComesBack) {
    save_and_start("link",
                   "when disconnected\n  log down\n  meshtastic --sendtext lost\n"
                   "when connected\n  log up\n"
                   "every 1 min\n  meshtastic --sendtext tick\n");
    advance(30s, 1s);
    const auto ups = [this] {
        const auto lines = log_of("link");
        return std::count(lines.begin(), lines.end(), "info up");
    };
    const auto ups_before = ups();
    links->available = false;
    links->drop();
    advance(40s, 1s);  // the minute's text falls into the window
    const auto during = log_of("link");
    EXPECT_EQ(std::count(during.begin(), during.end(), "info down"), 1);
    EXPECT_EQ(ups(), ups_before);
    EXPECT_EQ(std::count(during.begin(), during.end(), "error Line 3: No radio connected"), 1);
    EXPECT_EQ(std::count(during.begin(), during.end(), "error Line 7: No radio connected"), 1);
    for (const auto& line : during) EXPECT_FALSE(line.starts_with("did ")) << line;
    links->available = true;
    advance(15s, 1s);
    const auto after = log_of("link");
    EXPECT_EQ(std::count(after.begin(), after.end(), "info down"), 1);
    EXPECT_EQ(ups(), ups_before + 1);
    EXPECT_TRUE(texts_sent().empty());
}

// A `when connected` block waits in the send limit while the link goes and comes back: its text
// never went, so nothing says it was sent, and the return's firing runs once that run is over.
TEST_F(ScriptsOnTheRadio, ALinkReturnWhileItsBlockWaitsRunsTheBlockAfter) {
    save_and_start("back", "when connected\n  log up\n  meshtastic --sendtext hello\n",
                   Json{{"sendIntervalSecs", 60}});
    const auto bounce = [this] {
        links->available = false;
        links->drop();
        advance(5s, 1s);
        links->available = true;
        advance(15s, 1s);
    };
    advance(5s, 1s);
    bounce();  // the second run waits in the send limit
    bounce();  // its text can't go; this return's run comes after it
    advance(150s, 1s);
    const auto lines = log_of("back");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info up"), 3)
        << ::testing::PrintToString(lines);
    const auto said = std::count(lines.begin(), lines.end(),
                                 "did Sending text message hello to ^all on channelIndex:0");
    EXPECT_EQ(texts_sent().size(), 2u);
    EXPECT_EQ(said, 2) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace vantrel::script::testing
