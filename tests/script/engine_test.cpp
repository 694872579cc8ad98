// The engine through its commands: replies byte for byte, the states a script goes through,
// the run task's waits, its log, and the faults of runs, loads and vault writes that overlap.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>

#include "json/json_parse.h"
#include "script/dry_run.h"
#include "script/engine.h"
#include "script/engine_rig.h"
#include "script/triggers.h"
#include "script/vault.h"
#include "vault/sealed.h"

namespace vantrel::script::testing {
namespace {

using EngineCommands = EngineRig;

// Every reply in its fixed field order, as the scripts screen reads it.
TEST_F(EngineCommands, AnswerInTheirFixedOrder) {
    EXPECT_EQ(run("scripts_status", Json::object()), "[]");  // not loaded yet
    EXPECT_EQ(run("script_save", Json{{"script", {{"id", ""}, {"name", "n"}, {"source", "s"}}}}),
              "error: Scripts aren't loaded (is storage locked?)");
    EXPECT_EQ(run("script_start", Json{{"id", "a"}, {"enabled", true}}), "error: No such script");
    EXPECT_EQ(run("scripts_list", Json::object()), "[]");

    const std::string saved =
        run("script_save",
            Json{{"script",
                  {{"id", "a"},
                   {"name", "Evening"},
                   {"source", "every day at 20:00\n  log hi\nwhen message\n  log got {text}"},
                   {"sendIntervalSecs", 0}}}});
    const std::string updated = std::to_string(clock->unix_ms());
    EXPECT_EQ(
        saved,
        R"({"id":"a","name":"Evening","source":"every day at 20:00\n  log hi\nwhen message\n  log got {text}","enabled":false,"background":null,"perms":{"settings":false,"danger":false},"sendIntervalSecs":5,"updated":)" +
            updated + "}");
    EXPECT_EQ(run("scripts_list", Json::object()), "[" + saved + "]");
    EXPECT_EQ(run("scripts_status", Json::object()),
              R"([{"id":"a","state":"idle","error":null,"triggers":[]}])");

    EXPECT_EQ(start("a"), "null");
    EXPECT_EQ(
        run("scripts_status", Json::object()),
        R"([{"id":"a","state":"listening","error":null,"triggers":["every day at 20:00","when a message arrives"]}])");
    EXPECT_EQ(
        run("script_logs", Json{{"id", "a"}}),
        R"([{"script":"a","time":)" + updated +
            R"(,"level":"info","text":"Listening: every day at 20:00; when a message arrives"}])");

    EXPECT_EQ(run("script_stop", Json{{"id", "a"}}), "null");
    EXPECT_EQ(run("script_logs", Json{{"id", "never"}}), "[]");
    EXPECT_EQ(run("script_stop", Json{{"id", "never"}}), "null");
    EXPECT_EQ(run("script_start", Json{{"id", "a"}}),
              "error: invalid args `enabled` for command `script_start`: command script_start "
              "missing required key enabled");

    save("empty", "# nothing here");
    EXPECT_EQ(start("empty"), "error: This script has nothing to run");
    save("bad", "log fine\n\nwait forever");
    EXPECT_EQ(start("bad").substr(0, 14), "error: Line 3:");

    EXPECT_EQ(run("script_delete", Json{{"id", "a"}}), "null");
    EXPECT_EQ(run("script_logs", Json{{"id", "a"}}), "[]");
    EXPECT_EQ(run("scripts_list", Json::object()).find("\"a\""), std::string::npos);
}

TEST_F(EngineCommands, ScriptEventsCarryTheLogLineAndTheWholeStatusList) {
    load();
    save("a", "when message\n  log x");
    (void)start("a");
    std::vector<std::string> events;
    for (const auto& e : shell->events())
        if (e.name == "script") events.push_back(e.text);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"({"type":"scriptLog","data":{"script":"a","time":)" +
                             std::to_string(clock->unix_ms()) +
                             R"(,"level":"info","text":"Listening: when a message arrives"}})");
    EXPECT_EQ(
        events[1],
        R"({"type":"scriptStatus","data":[{"id":"a","state":"listening","error":null,"triggers":["when a message arrives"]}]})");
}

TEST_F(EngineCommands, TheLogKeepsTheNewest500Lines) {
    for (int i = 1; i <= 501; ++i) emit_script_log(*engine, "a", "info", std::to_string(i));
    const auto lines = log_of("a");
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), "info 2");
    EXPECT_EQ(lines.back(), "info 501");
}

TEST_F(EngineCommands, StartupLinesRunThenTheScriptListensOrFinishes) {
    load();
    save("listens", "log {time} on {date}\nstop\nlog never\nevery 1 h\n  log tick");
    save("ends", "log once");
    EXPECT_EQ(start("listens"), "null");
    EXPECT_EQ(start("ends"), "null");
    EXPECT_EQ(state_of("listens"), "running");
    settle();
    // 09:00 UTC is 10:00 in Berlin.
    EXPECT_EQ(log_of("listens"),
              (std::vector<std::string>{"info Started", "info 10:00 on 2026-03-02",
                                        "info Startup lines done; listening"}));
    EXPECT_EQ(state_of("listens"), "listening");
    EXPECT_EQ(log_of("ends"),
              (std::vector<std::string>{"info Started", "info once", "info Finished"}));
    EXPECT_EQ(state_of("ends"), "idle");
}

// What can't be kept or started is refused at the save, and nothing is stored.
TEST_F(EngineCommands, SavingRefusesLongIdsNamesAndSources) {
    load();
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\u00e9";  // two bytes each
    const std::string id(64, 'i');
    // Its last line starts below 1 MiB and ends past it.
    std::string source;
    // Appended rather than `"log " + std::string(995, 'x')`, which g++ 12 at -O3 takes for a copy
    // out of bounds (-Warray-bounds, a false positive).
    while (source.size() <= (std::size_t{1} << 20)) {
        source += "log ";
        source.append(995, 'x');
        source += '\n';
    }
    const struct {
        std::string id, name, source, expected;
    } cases[] = {
        {id + "i", "n", "log a", "error: A script's id can be at most 64 characters long."},
        {"x", name + "e", "log a", "error: A script's name can be at most 100 characters long."},
        {"x", "n", source + "log a\n",
         "error: Line 1050: the script is longer than 1 MiB; split it into several scripts"},
        {"x", "n", source,
         "error: Line 1049: the script is longer than 1 MiB; split it into several scripts"},
        {"x", "n", "log " + std::string(15u << 20, 'x'),
         "error: Line 1: the script is longer than 1 MiB; split it into several scripts"},
        {"x", "n", "log a\nlog " + std::string(5000, 'x'),
         "error: Line 2: this line is longer than 4096 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run("script_save",
                      Json{{"script", {{"id", c.id}, {"name", c.name}, {"source", c.source}}}}),
                  c.expected);
    EXPECT_EQ(run("scripts_list", Json::object()), "[]");
    const std::string saved =
        run("script_save",
            Json{{"script", {{"id", id}, {"name", name}, {"source", source.substr(0, 1u << 20)}}}});
    EXPECT_EQ(saved.find("error"), std::string::npos) << saved.substr(0, 200);
}

// A vault that holds a script past the bounds (stored before saves checked them): the others
// are listed, and the one left out carries an error that says why.
TEST_F(EngineCommands, AStoredScriptPastTheBoundsIsLeftOutOfTheList) {
    load();
    save("small", "log a");
    ScriptDef huge;
    huge.id = "huge";
    huge.name = "Huge";
    huge.source = "log " + std::string(15u << 20, 'x');
    ASSERT_TRUE(put_script_def(*engine, huge).ok());
    make_engine();
    const std::string listed = run("scripts_list", Json::object());
    ASSERT_EQ(listed.substr(0, 1), "[") << listed.substr(0, 200);
    auto parsed = json::parse_json(listed);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0]["id"], "small");
    const auto statuses = script_statuses(*engine);
    const auto it = std::find_if(statuses.begin(), statuses.end(),
                                 [](const ScriptStatus& s) { return s.id == "huge"; });
    ASSERT_NE(it, statuses.end());
    EXPECT_EQ(it->error.value_or(""),
              "This script is too long to show or run (Line 1: the script is longer than 1 MiB; "
              "split it into several scripts); delete it, or save a shorter one under its id.");
    EXPECT_EQ(run("script_delete", Json{{"id", "huge"}}), "null");
}

// Seventeen scripts of a megabyte each: the save that would pass the total is refused with a
// sentence, and the list still answers, also after a restart; a vault filled past the total
// before saves checked it lists what fits and tells the rest why.
TEST_F(EngineCommands, NoCountOfSavesBreaksTheList) {
    load();
    std::string source = "log ";
    while (source.size() < 1046172) {
        source.append(999, 'x');  // appended, as above (-Warray-bounds)
        source += "\nlog ";
    }
    source.resize(1046172);
    std::size_t saved = 0;
    std::string refused;
    for (int i = 0; i < 17; ++i) {
        // Appended rather than `"s" + std::to_string(i)`, as above (-Wstringop-overflow).
        std::string id = "s";
        id += std::to_string(i);
        const std::string answer =
            run("script_save", Json{{"script", {{"id", id}, {"name", "Big"}, {"source", source}}}});
        if (answer.rfind("error", 0) == 0)
            refused = answer;
        else
            ++saved;
    }
    EXPECT_EQ(saved, 8u);
    EXPECT_EQ(refused,
              "error: The scripts can take at most 8 MiB together, and this one would pass that; "
              "delete a script or shorten one first.");
    const auto listed_count = [&] {
        const std::string listed = run("scripts_list", Json::object());
        EXPECT_LE(listed.size(), kMaxScriptListBytes);
        auto parsed = json::parse_json_text(listed);
        return parsed && parsed->is_array() ? parsed->size() : std::size_t{0};
    };
    EXPECT_EQ(listed_count(), 8u);
    make_engine();
    EXPECT_EQ(listed_count(), 8u);

    for (int i = 8; i < 17; ++i) {
        ScriptDef def;
        def.id = "s" + std::to_string(i);
        def.source = source;
        ASSERT_TRUE(put_script_def(*engine, def).ok());
    }
    make_engine();
    EXPECT_EQ(listed_count(), 8u);
    const auto statuses = script_statuses(*engine);
    ASSERT_EQ(statuses.size(), 17u);
    EXPECT_EQ(statuses[16].error.value_or(""),
              "The stored scripts are too long together to show this one as well; delete a "
              "script, or save a shorter one under its id.");
}

// The command word in any letter case is a command line for the parser, and the executor runs
// it alike; so does an `if` chain of any length.
TEST_F(EngineCommands, StartupLinesRunAsTheyParse) {
    load();
    connect();
    std::string chain = "if message contains a0\n  log 0\n";
    for (int arm = 1; arm < 200; ++arm)
        chain += "else if message contains a" + std::to_string(arm) + "\n  log " +
                 std::to_string(arm) + "\n";
    chain += "else\n  log none of the 200\n";
    save("chain", chain);
    save("upper", "MESHTASTIC --version\nVantrel --version");
    EXPECT_EQ(start("chain"), "null");
    EXPECT_EQ(start("upper"), "null");
    settle();
    EXPECT_EQ(log_of("chain"),
              (std::vector<std::string>{"info Started", "info none of the 200", "info Finished"}));
    const std::string version = "did Vantrel 0.1.0 (meshtastic CLI 2.7.11 compatible)";
    EXPECT_EQ(log_of("upper"),
              (std::vector<std::string>{"info Started", version, version, "info Finished"}));
}

TEST_F(EngineCommands, AStartupCommandWaitsUpToAMinuteForARadio) {
    const std::string version = "did Vantrel 0.1.0 (meshtastic CLI 2.7.11 compatible)";
    const std::string waiting = "warn Waiting for a radio to be connected\u2026";
    load();
    save("late", "meshtastic --version\nlog after");
    (void)start("late");
    advance(20s);
    EXPECT_EQ(log_of("late"), (std::vector<std::string>{"info Started", waiting}));
    connect();
    settle();
    EXPECT_EQ(log_of("late"), (std::vector<std::string>{"info Started", waiting, version,
                                                        "info after", "info Finished"}));
    disconnect();
    save("never", "meshtastic --version\nmeshtastic --version");
    (void)start("never");
    advance(59s);
    EXPECT_EQ(state_of("never"), "running");
    advance(2s);
    EXPECT_EQ(log_of("never"), (std::vector<std::string>{"info Started", waiting,
                                                         "error Line 1: No radio connected"}));
    EXPECT_EQ(state_of("never"), "error");
    EXPECT_NE(
        run("scripts_status", Json::object())
            .find(
                R"({"id":"never","state":"error","error":"Line 1: No radio connected","triggers":[]})"),
        std::string::npos);
}

TEST_F(EngineCommands, StoppingDuringATenMinuteWaitEndsTheRunAtOnce) {
    load();
    save("a", "log before\nwait 10 min\nlog after");
    (void)start("a");
    advance(1min);
    EXPECT_EQ(state_of("a"), "running");
    EXPECT_EQ(run("script_stop", Json{{"id", "a"}}), "null");
    advance(15min, 5s);
    EXPECT_EQ(log_of("a"),
              (std::vector<std::string>{"info Started", "info before", "info Stopped"}));
    EXPECT_EQ(state_of("a"), "idle");
}

TEST_F(EngineCommands, ATriggerBlockWithoutARadioFailsAtOnceAndTheScriptKeepsListening) {
    load();
    save("a", "every 1 min\n  log go\n  meshtastic --version\n  log not reached");
    (void)start("a");
    advance(65s, 5s);
    EXPECT_EQ(log_of("a"),
              (std::vector<std::string>{"info Listening: every 1 min", "info Every 1 min",
                                        "info go", "error Line 3: No radio connected"}));
    EXPECT_EQ(state_of("a"), "listening");
}

TEST_F(EngineCommands, BackgroundCountsOnlyRunningScriptsMarkedSo) {
    load();
    save("fg", "when message\n  log x");
    save("bg", "when message\n  log x", Json{{"background", true}});
    (void)start("fg");
    EXPECT_FALSE(background_scripts_running(*engine));
    (void)start("bg");
    EXPECT_TRUE(background_scripts_running(*engine));
    (void)run("script_stop", Json{{"id", "bg"}});
    EXPECT_FALSE(background_scripts_running(*engine));
}

// A run that finishes after the script was started again must leave the newer run alone.
TEST_F(EngineCommands, AFinishingRunLeavesTheNewerRunOfItsScript) {
    load();
    save("a", "log old");
    EXPECT_EQ(start("a"), "null");  // its task hasn't run yet
    save("a", "log new\nwhen message\n  log got it");
    EXPECT_EQ(start("a"), "null");
    settle();
    EXPECT_EQ(state_of("a"), "listening");
    EXPECT_EQ(count_in_log("a", "info Finished"), 0u);
    EXPECT_EQ(count_in_log("a", "info old"), 0u);
    EXPECT_EQ(log_of("a").back(), "info Startup lines done; listening");
    // The listening run is the one that stops, with nothing left running.
    (void)run("script_stop", Json{{"id", "a"}});
    EXPECT_EQ(state_of("a"), "idle");
    EXPECT_EQ(log_of("a").back(), "info Stopped");
}

// A firing meant for a run that has since been replaced by an edited program never runs the
// new program's block of that index.
TEST_F(EngineCommands, AFiringForAReplacedRunIsDropped) {
    load();
    save("a", "every 1 min\n  log old block");
    (void)start("a");
    const auto token = running_snapshot(*engine).at(0).token;
    save("a", "every 1 min\n  log new block");
    (void)start("a");
    fire_script_trigger(*engine, "a", token, 0, {});
    settle();
    EXPECT_EQ(count_in_log("a", "info new block"), 0u);
    EXPECT_EQ(count_in_log("a", "info Every 1 min"), 0u);
}

// A stopped script's block goes no further, even where the abort has not landed yet.
TEST_F(EngineCommands, AStoppedScriptsBlockStopsAtItsNextStatement) {
    load();
    save("a", "every 1 min\n  log one\n  log two\n  wait 1 min\n  log three");
    (void)start("a");
    const auto token = running_snapshot(*engine).at(0).token;
    fire_script_trigger(*engine, "a", token, 0, {});  // its task hasn't run yet
    (void)run("script_stop", Json{{"id", "a"}});
    advance(2min, 5s);
    EXPECT_EQ(log_of("a"), (std::vector<std::string>{"info Listening: every 1 min",
                                                     "info Every 1 min", "info Stopped"}));
}

TEST_F(EngineCommands, ATriggerBlockStillRunningDropsAFurtherFiring) {
    load();
    save("a", "when message\n  log in\n  wait 2 min\n  log out");
    (void)start("a");
    const auto token = running_snapshot(*engine).at(0).token;
    PlaceholderMap from{{"sender", "Heron"}};
    fire_script_trigger(*engine, "a", token, 0, from);
    settle();
    fire_script_trigger(*engine, "a", token, 0, from);
    advance(3min);
    fire_script_trigger(*engine, "a", token, 0, from);
    settle();
    EXPECT_EQ(count_in_log("a", "info When a message arrives (from Heron)"), 2u);
    EXPECT_EQ(count_in_log("a", "info out"), 1u);
}

// Before the vault was read the list in memory is empty: deleting must not write it.
TEST_F(EngineCommands, DeletingBeforeTheScriptsAreLoadedIsRefusedAndTheVaultKept) {
    load();
    save("keep", "when message\n  log x");
    const auto file = folder.path() / "scripts.vault";
    const auto before = std::filesystem::file_size(file);
    make_engine();  // the program started again, its scripts not loaded yet
    EXPECT_EQ(run("script_delete", Json{{"id", "other"}}),
              "error: Scripts aren't loaded (is storage locked?)");
    EXPECT_EQ(std::filesystem::file_size(file), before);
    EXPECT_EQ(write_script_vault(*engine).message(), "Scripts aren't loaded (is storage locked?)");
    load();
    EXPECT_NE(run("scripts_list", Json::object()).find(R"("id":"keep")"), std::string::npos);
}

TEST_F(EngineCommands, ASavedEnabledScriptResumesFromTheSealedVaultAfterARestart) {
    load();
    save("a", "log startup\nwhen message\n  log x");
    save("only", "log startup only");
    EXPECT_EQ(start("a", true), "null");
    EXPECT_EQ(start("only", true), "null");
    settle();
    history->storage->clear_key();  // a passphrase storage, locked at the start
    make_engine();
    EXPECT_EQ(load_and_resume_scripts(*engine).message(), "Storage is locked");
    EXPECT_EQ(run("scripts_list", Json::object()), "error: Storage is locked");
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    history->storage->load_key(key);  // unlocked
    EXPECT_TRUE(load_and_resume_scripts(*engine).ok());
    EXPECT_EQ(log_of("a"),
              (std::vector<std::string>{
                  "info Resuming now that Vantrel has started (startup lines aren't run again)",
                  "info Listening: when a message arrives"}));
    EXPECT_EQ(log_of("only"),
              (std::vector<std::string>{
                  "info Resuming now that Vantrel has started (startup lines aren't run again)",
                  "error Couldn't resume: This script has nothing to run"}));
    EXPECT_EQ(state_of("a"), "listening");
    // A second load reads nothing and resumes nothing.
    EXPECT_TRUE(load_and_resume_scripts(*engine).ok());
    EXPECT_EQ(log_of("a").size(), 2u);
}

// Two loads at once: the second waits for the first, then finds the scripts loaded.
TEST_F(EngineCommands, TwoLoadsAtOnceResumeEachScriptOnce) {
    load();
    save("a", "when message\n  log x");
    EXPECT_EQ(start("a", true), "null");
    make_engine();
    std::vector<std::thread> threads;
    bool second_ran_through = false;
    int reads = 0;
    engine->after_vault_read = [&] {
        if (++reads != 1) return;
        second_ran_through = ran_through_meanwhile(
            [e = engine] { (void)load_and_resume_scripts(*e); }, engine->load, threads);
    };
    EXPECT_TRUE(load_and_resume_scripts(*engine).ok());
    for (auto& t : threads) t.join();
    EXPECT_FALSE(second_ran_through);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(count_in_log("a", "info Listening: when a message arrives"), 1u);
}

// Two writes at once: the one that copied the list later lands later.
TEST_F(EngineCommands, VaultWritesLandInTheOrderTheyCopiedTheList) {
    load();
    save("first", "when message\n  log x");
    std::vector<std::thread> threads;
    bool second_ran_through = false;
    bool armed = true;
    // The next write is held between its copy and its file; a second save comes meanwhile.
    auto engine_ = engine;
    ScriptDef second;
    second.id = "second";
    second.source = "when message\n  log y";
    engine_->vault_before_write = [&] {
        if (!armed) return;
        armed = false;
        second_ran_through =
            ran_through_meanwhile([e = engine_, second] { (void)put_script_def(*e, second); },
                                  engine_->vault_write, threads);
    };
    save("third", "when message\n  log z");
    for (auto& t : threads) t.join();
    EXPECT_FALSE(second_ran_through);
    make_engine();
    load();
    const std::string listed = run("scripts_list", Json::object());
    for (const char* id : {"first", "second", "third"})
        EXPECT_NE(listed.find("\"id\":\"" + std::string(id) + "\""), std::string::npos) << id;
}

// The dry run's entries with the call's random id and the times taken out.
std::vector<std::string> dry_run_lines(const std::string& answer) {
    std::vector<std::string> out;
    const auto tree = Json::parse(answer);
    for (const auto& e : tree) {
        const std::string script = e["script"];
        out.push_back((script.empty() ? "" : script.substr(0, 4) + "? ") + std::string(e["level"]) +
                      " " + std::string(e["text"]));
    }
    return out;
}

TEST_F(EngineCommands, ADryRunShowsWhatEachBlockWouldDo) {
    const Json perms = {{"settings", false}, {"danger", false}};
    const std::string source =
        "log hi {sender}\n"
        "meshtastic --reboot\n"
        "when message\n"
        "  log {sender} says {text} at {battery}\n"
        "  if battery of !0000002a below 20 and not time between 22:00 and 6:00\n"
        "    vantrel --sendtext hi\n"
        "  else\n"
        "    wait 90 min\n"
        "  stop\n"
        "  log never\n"
        "every day at 20:00\n"
        "  meshtastic --bogus\n"
        "  log never either\n"
        "every 2 h\n"
        "  wait 2 h\n";
    const std::string answer = run("script_dry_run", Json{{"source", source}, {"perms", perms}});
    EXPECT_EQ(dry_run_lines(answer),
              (std::vector<std::string>{
                  "dry-? info When the script starts:",
                  "did   Would log: hi {sender}",
                  "did   Would run: meshtastic --reboot",
                  "dry-? info When a message arrives:",
                  "did   Would log: Heron 18 says status? at 28",
                  "did   If battery of !0000002a below 20% and not (the time is between 22:00 and "
                  "06:00): false right now",
                  "did   Would run: meshtastic --sendtext hi",
                  "did   Otherwise:",
                  "did   Would wait 90 min",
                  "did   Would stop here",
                  "dry-? info Every day at 20:00:",
                  "dry-? error Line 12: unrecognized argument: --bogus",
                  "dry-? info Every 2 h:",
                  "did   Would wait 2 h",
              }))
        << answer;
    EXPECT_EQ(
        dry_run_lines(run("script_dry_run", Json{{"source", "log a\n\n  log b"}, {"perms", perms}}))
            .size(),
        1u);
    EXPECT_EQ(run("script_dry_run", Json{{"source", "# nothing"}, {"perms", perms}}), "[]");
    EXPECT_EQ(run("script_dry_run", Json{{"source", "log a"}, {"perms", Json::object()}}),
              "error: invalid args `perms` for command `script_dry_run`: missing field `settings`");
}

// After a wipe nothing read from the old storage is kept, so nothing is written into the new one.
TEST_F(EngineCommands, AfterAWipeTheScriptsAreForgottenAndReadAgain) {
    load();
    save("a", "when message\n  log x");
    (void)start("a");
    std::filesystem::remove(folder.path() / "scripts.vault");  // the wipe
    forget_scripts(*engine);
    EXPECT_EQ(state_of("a"), "(none)");
    EXPECT_EQ(run("script_save", Json{{"script", {{"id", "b"}, {"name", "b"}, {"source", "s"}}}}),
              "error: Scripts aren't loaded (is storage locked?)");
    EXPECT_EQ(run("scripts_list", Json::object()), "[]");
    EXPECT_TRUE(running_snapshot(*engine).empty());
}

// Two starts of one script at once: the second waits for the first and then restarts it, so
// the running table never loses a run that still has its tasks.
TEST_F(EngineCommands, StartsOfOneScriptTakeTurns) {
    load();
    save("a", "when message\n  log x");
    std::vector<std::thread> threads;
    std::atomic<bool> armed{true};
    bool second_ran_through = false;
    shell->set_listener([&](const app::FakeShell::Event& e) {
        if (e.text.find("Listening: ") == std::string::npos || !armed.exchange(false)) return;
        // The first start is between its line and its entry in the table.
        second_ran_through =
            ran_through_meanwhile([e = engine] { (void)start_script(*e, "a", StartupLines::run); },
                                  engine->lifecycle, threads);
    });
    EXPECT_TRUE(start_script(*engine, "a", StartupLines::run).ok());
    for (auto& t : threads) t.join();
    shell->set_listener(nullptr);
    EXPECT_FALSE(second_ran_through);
    EXPECT_EQ(log_of("a"),
              (std::vector<std::string>{"info Listening: when a message arrives", "info Stopped",
                                        "info Listening: when a message arrives"}));
}

}  // namespace
}  // namespace vantrel::script::testing
