/*
 * Starts the whole application through setup_app() on a FakeShell and checks what comes back: the
 * registered commands with their modes, the states, and the sinks that join them. Each test builds
 * its own application, mostly on a TempFolder that must outlive it, since the data folder comes
 * from the shell. Commands go in through handle_request(), directly or by way of call(), which
 * waits for the answer and turns a failure into text starting with "error: ". Events are fed in by
 * calling a sink by hand, and are then looked for in the shell's events, in a state or through a
 * command.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>

#include "app/background_scripts.h"
#include "app/fake_shell.h"
#include "diagnostics/computer.h"
#include "discovery/discovery.h"
#include "firmware/flash_env.h"
#include "logbook/logbook.h"
#include "logbook/serial_monitor.h"
#include "maps/library.h"
#include "position/position.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "script/dry_run.h"
#include "script/engine.h"
#include "script/vault.h"
#include "setup/mesh_state.h"
#include "util/utf8.h"
#include "vault/temp_folder.h"
#include "zozi/zozi.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

namespace vantrel::setup {
namespace {

using app::CommandRequest;
using app::FakeShell;
using app::Reply;

// The expected paths are the shell's data folder with a name appended, so a changed folder here
// has to be changed in the maps, backups and app_info checks as well.
TEST(Setup, BuildsTheHandleAndTheApplicationCommands) {
    auto shell = std::make_shared<FakeShell>(std::filesystem::path("/home/u/.local/share/vantrel"));
    auto built = setup_app(shell, runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    EXPECT_EQ(built->app->shell, shell);
    for (const char* name :
         {"app_info", "tray_set", "qr_svg", "list_devices", "reprobe_device", "mount_drive",
          "diagnostics_run", "diagnostics_fix", "radio_checks", "node_checks"})
        EXPECT_NE(built->commands->find(name), nullptr) << name;
    EXPECT_NE(built->app->states.get<discovery::Discovery>(), nullptr);
    EXPECT_NE(built->app->states.get<diagnostics::ComputerEnv>(), nullptr);
    for (const char* name : {"map_list", "map_cancel", "map_delete"})
        EXPECT_NE(built->commands->find(name), nullptr) << name;
    // Asserted before the mode is read, as find() gives null for a name that isn't registered and
    // the next line dereferences it.
    ASSERT_NE(built->commands->find("connection_test"), nullptr);
    EXPECT_EQ(built->commands->find("connection_test")->mode, app::Mode::async);
    ASSERT_NE(built->commands->find("connection_test_cancel"), nullptr);
    EXPECT_EQ(built->commands->find("connection_test_cancel")->mode, app::Mode::sync);
    auto maps = built->app->states.get<maps::Maps>();
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(maps->folder, "/home/u/.local/share/vantrel/maps");
    ASSERT_NE(built->commands->find("flash_start"), nullptr);
    EXPECT_EQ(built->commands->find("flash_start")->mode, app::Mode::async);
    auto flash = built->app->states.get<firmware::FlashEnv>();
    ASSERT_NE(flash, nullptr);
    // Compares pointers: flashing has to use the very Discovery the states hand out, not a second
    // one with its own content.
    EXPECT_EQ(flash->discovery, built->app->states.get<discovery::Discovery>());
    EXPECT_NE(flash->radio, nullptr);
    EXPECT_EQ(flash->backups_folder, "/home/u/.local/share/vantrel/backups");

    // The reply captures this by reference and the check reads it right after handle_request(), so
    // it relies on app_info answering before that call returns. A command that finishes on another
    // thread needs call() instead.
    std::string out;
    handle_request(*built->commands, built->app,
                   CommandRequest{"app_info", Json::object(), Reply([&](Result<std::string> r) {
                                      out = r ? *r : r.message();
                                  })});
    // Position 0 pins how the JSON text begins; what follows backupsDir is left open.
    EXPECT_EQ(out.find(R"({"backupsDir":"/home/u/.local/share/vantrel/backups")"), 0u) << out;
}

// A storage file that can't be read must not make setup_app() fail: the error is kept in the
// history state, and the states and commands are there all the same.
TEST(Setup, ADamagedStorageStillStartsWithEveryStateAndTheMeshSinkWired) {
    vault::testing::TempFolder data;
    std::filesystem::create_directories(data.path() / "history");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before setup_app() looks at the folder. The text is no valid JSON.
    std::ofstream(data.path() / "history" / "storage.json") << "{ damaged";
    auto shell = std::make_shared<FakeShell>(data.path());
    auto built = setup_app(shell, runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    auto& states = built->app->states;
    EXPECT_NE(states.get<discovery::Discovery>(), nullptr);
    EXPECT_NE(states.get<radio::Radio>(), nullptr);
    auto history = states.get<zozi::History>();
    ASSERT_NE(history, nullptr);
    {
        // last_error is shared with other threads through error_mutex, so it is read under it.
        std::lock_guard lock(history->error_mutex);
        EXPECT_TRUE(history->last_error && !history->last_error->empty());
    }
    auto zozi = states.get<zozi::Zozi>();
    auto cells = states.get<MeshSinkCells>();
    ASSERT_NE(zozi, nullptr);
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(zozi->history, history);
    for (const char* name :
         {"send_admin", "send_to_radio", "store_forward_routers", "store_forward_request",
          "waypoints", "waypoint_send", "waypoint_delete", "gpio_ready", "gpio_write", "gpio_read",
          "support_info", "save_text"})
        EXPECT_NE(built->commands->find(name), nullptr) << name;

    // The Zozi's sink reaches the page, and the scripts through the engine in its cell.
    auto engine = states.get<script::Engine>();
    ASSERT_NE(engine, nullptr);
    // The cell must hold the same engine as the states, or the sink's events would go to an engine
    // that nobody else sees.
    EXPECT_EQ(cells->engine->get(), engine);
    EXPECT_FALSE(app::background_scripts_running(*built->app));
    for (const char* name : {"scripts_list", "scripts_status", "script_save", "script_delete",
                             "script_start", "script_stop", "script_logs"})
        EXPECT_EQ(built->commands->find(name)->mode, app::Mode::sync) << name;
    EXPECT_EQ(built->commands->find("script_dry_run")->mode, app::Mode::async);
    // A damaged storage leaves the scripts unloaded; listing tells why.
    EXPECT_FALSE(script::load_and_resume_scripts(*engine).ok());
    zozi->sink("message", Json{{"id", 1}});
    zozi->sink("message", Json{{"id", 2}});
    std::vector<std::string> zozi_events;
    // The shell may have recorded events of other names, so just the "zozi" ones are compared.
    // Their order must be that of the two sink calls.
    for (const auto& e : shell->events())
        if (e.name == "zozi") zozi_events.push_back(e.text);
    EXPECT_EQ(zozi_events, (std::vector<std::string>{R"({"type":"message","data":{"id":1}})",
                                                     R"({"type":"message","data":{"id":2}})"}));
}

// Follows one position from the mesh sink into the position state: slot 0 is switched on, a
// selfPosition event is sent, and the fix is read back from a snapshot.
TEST(Setup, TheRadiosOwnPositionReachesThePositionState) {
    vault::testing::TempFolder data;
    auto shell = std::make_shared<FakeShell>(data.path());
    auto built = setup_app(shell, runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    for (const char* name :
         {"position_status", "position_stop_all", "position_push", "position_error", "position_set",
          "gps_ports", "survey_start", "survey_stop", "survey_status", "surveys_list",
          "survey_samples", "survey_rename", "survey_delete", "survey_export"})
        EXPECT_NE(built->commands->find(name), nullptr) << name;
    // "heard" events reach the survey through the mesh sink's cell.
    EXPECT_NE(built->app->states.get<MeshSinkCells>()->survey->get(), nullptr);
    auto positions = built->app->states.get<position::PositionState>();
    ASSERT_NE(positions, nullptr);
    {
        // The block ends the lock before the sink is called, since the sink reaches this same
        // state from this same thread.
        std::lock_guard lock(positions->mutex);
        positions->slots[0].on = true;
    }
    auto zozi = built->app->states.get<zozi::Zozi>();
    // The integers are degrees times 10^7: 525200000 becomes 52.52, which the check below accepts
    // within 1e-9.
    zozi->sink("selfPosition", Json{{"latitudeI", 525200000}, {"longitudeI", 134050000}});
    const auto fix = position::position_status_snapshot(*positions).sources[0].fix;
    ASSERT_TRUE(fix);
    EXPECT_NEAR(fix->lat, 52.52, 1e-9);
    std::vector<std::string> names;
    for (const auto& e : shell->events())
        if (e.name == "position" || e.name == "zozi") names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::string>{"position"});  // never shown as a "zozi" event
}

// Runs one command and waits for its answer (async commands finish on the runtime's threads).
std::string call(const Application& built, const char* name, Json args = Json::object()) {
    // Shared with the reply, because the answer can come after this function has given up waiting;
    // the promise must still be alive then.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto done = answer->get_future();
    handle_request(*built.commands, built.app,
                   CommandRequest{name, std::move(args), Reply([answer](Result<std::string> r) {
                                      answer->set_value(r ? *r : "error: " + r.message());
                                  })});
    // The limit keeps one hanging command from blocking the whole test run; the caller's
    // comparison then fails on this text.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    return done.get();
}

TEST(Setup, TheScansAreCommandsThatReadTheirSecondsBeforeRunning) {
    auto built = setup_app(std::make_shared<FakeShell>(), runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    for (const char* name : {"scan_ble", "scan_network"}) {
        EXPECT_EQ(built->commands->find(name)->mode, app::Mode::async) << name;
        // Two kinds of refusal: -1 is a number outside the unsigned range, and the string "6"
        // below isn't a number at all, though it looks like one.
        EXPECT_EQ(call(*built, name, {{"seconds", -1}}),
                  "error: " + app::invalid_args_text("seconds", name,
                                                     "invalid value: integer `-1`, expected u64"));
        // rfind() with position 0 tests for a prefix, so the wording after the argument's name is
        // left open.
        EXPECT_EQ(call(*built, name, {{"seconds", "6"}}).rfind("error: invalid args `seconds`", 0),
                  0u);
    }
    // The names the page's wrappers are checked against, in the table's order, once each.
    const auto names = built->commands->names();
    EXPECT_EQ(names.size(), built->commands->size());
    EXPECT_NE(std::find(names.begin(), names.end(), "scan_network"), names.end());
}

TEST(Setup, ALockedStorageStillStartsAndWaitsForItsPassphrase) {
    vault::testing::TempFolder data;
    {
        // This first application sets the passphrase and goes out of scope with the block. The
        // second one is then set up on the same folder, as after a restart.
        auto built = setup_app(std::make_shared<FakeShell>(data.path()),
                               runtime::shared_runtime().executor());
        ASSERT_TRUE(built) << built.message();
        // "null" is the JSON answer of a command that succeeded without a value to return.
        ASSERT_EQ(call(*built, "storage_set_passphrase", {{"passphrase", "correct horse"}}),
                  "null");
    }
    auto built =
        setup_app(std::make_shared<FakeShell>(data.path()), runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    EXPECT_NE(built->app->states.get<radio::Radio>(), nullptr);
    EXPECT_NE(built->app->states.get<zozi::Zozi>(), nullptr);
    // Waiting for the passphrase is not a failure: unlocked is false while error stays null.
    EXPECT_EQ(
        call(*built, "storage_status"),
        R"({"mode":"passphrase","unlocked":false,"keyFile":false,"retentionDays":null,"error":null,"open":null})");
    EXPECT_EQ(call(*built, "storage_unlock", {{"passphrase", "correct horse"}}), "null");
    EXPECT_NE(call(*built, "storage_status").find(R"("unlocked":true)"), std::string::npos);
}

// The logbook and the serial monitor are states with their commands, and the radio's console
// lines reach the logbook.
TEST(Setup, TheRadiosConsoleLinesGoToTheLogbook) {
    vault::testing::TempFolder data;
    auto built =
        setup_app(std::make_shared<FakeShell>(data.path()), runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    EXPECT_NE(built->app->states.get<logbook::SerialMonitor>(), nullptr);
    for (const char* name : {"serial_monitor_start", "serial_monitor_stop", "serial_monitor_write",
                             "send_raw_packet", "logbook_status"})
        EXPECT_NE(built->commands->find(name), nullptr) << name;
    ASSERT_EQ(call(*built, "logbook_set", {{"enabled", true}}),
              R"({"enabled":true,"chunks":[],"error":null})");
    auto radio = built->app->states.get<radio::Radio>();
    // Checked for being set before it is called, as calling an empty one would end the test with
    // an exception instead of a failed check.
    ASSERT_TRUE(radio->env.log_line);
    radio->env.log_line("INFO  | booted");
    auto logbook = built->app->states.get<logbook::Logbook>();
    ASSERT_NE(logbook, nullptr);
    std::int64_t id = 0;
    {
        // The start is needed as the id for logbook_read. The lock is dropped before call(), which
        // waits for an answer: a command that needs this mutex could not give one while it is
        // held.
        std::lock_guard lock(logbook->mutex);
        id = logbook->start;
    }
    // Searches for the end of the entry, so its time and any other leading fields don't matter,
    // while the source and the two spaces in the text must be kept exactly.
    EXPECT_NE(call(*built, "logbook_read", {{"id", id}})
                  .find(R"("source":"radio","text":"INFO  | booted"})"),
              std::string::npos);
}

// A character that would break the answer's line, steer a terminal or reorder the text around
// it when shown: C0, DEL, C1, the line and paragraph separators, the bidirectional and
// zero-width format characters and the byte order mark.
bool hides_or_breaks(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(text, pos, len);
        // Text that doesn't decode as UTF-8 counts as bad too, for instance a character cut in
        // half when a long value was shortened.
        if (!cp) return true;
        const char32_t c = *cp;
        // The first test also catches tab and newline, so an answer has to be a single line to
        // pass.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == 0x061C || c == 0x00AD)
            return true;
        // decode_at() set len to the bytes this character takes; stepping by one instead would
        // land inside a multi-byte character.
        pos += len;
    }
    return false;
}

// An outside value named in an error comes back short and escaped, and the error still says
// what was wrong with it, whichever reader refused it.
TEST(Setup, ErrorsNameAnOutsideValueShortAndEscaped) {
    vault::testing::TempFolder data;
    auto built =
        setup_app(std::make_shared<FakeShell>(data.path()), runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    // Holds an escape character, a right-to-left override and a newline within the first 14 bytes,
    // then is filled up with the letter a to 1 MiB, so both the escaping and the shortening are
    // put to work.
    std::string hostile = "x\x1b[31m\u202e\nevil";
    hostile.resize(1 << 20, 'a');
    // The same start as it must be shown: U+202E appears as its three UTF-8 bytes e2 80 ae. Just
    // three of the filling letters are expected, so the exact length of the cut isn't fixed here.
    const std::string shown = "x\\x1b[31m\\xe2\\x80\\xae\\nevilaaa";
    // Each answer is compared with starts as a prefix. delete_backup's prefix ends before the
    // value, so there the value is covered by the length and character checks alone. The last case
    // puts the hostile text in the command's name, which is why command is a std::string.
    const struct {
        std::string command;
        Json args;
        std::string starts;
    } cases[] = {
        {"mark_read", {{"conv", hostile}}, "error: Unknown conversation " + shown},
        {"diag_compare", {{"path", hostile}}, "error: Couldn't read " + shown},
        {"delete_backup", {{"name", hostile}}, "error: Couldn't remove "},
        {"diagnostics_fix", {{"id", hostile}}, "error: Unknown fix " + shown},
        {"release_targets", {{"version", hostile}}, "error: \"" + shown},
        {"serial_monitor_start",
         {{"port", hostile}, {"baud", 115200}},
         "error: Couldn't open " + shown},
        {"survey_start",
         {{"kind", hostile}},
         "error: invalid args `kind` for command `survey_start`: unknown variant `" + shown},
        {"apply_changes",
         {{"changes", Json::array({{{"kind", hostile}}})}},
         "error: invalid args `changes` for command `apply_changes`: unknown variant `" + shown},
        {"send_to_radio",
         {{"msg", hostile}},
         "error: Bad message: invalid type: string \"x\\x1b[31m\\xe2\\x80\\xae\\nevilaaa"},
        {"send_to_radio",
         {{"msg", {{"packet", {{"priority", hostile}}}}}},
         "error: Bad message: `packet.priority`: unknown variant `" + shown},
        {hostile, Json::object(), "error: Command " + shown},
    };
    for (const auto& c : cases) {
        // The name in the last case is 1 MiB long, so the trace replaces it to keep a failure
        // readable.
        SCOPED_TRACE(c.command.size() > 64 ? "a long command name" : c.command);
        const std::string answer = call(*built, c.command.c_str(), c.args);
        EXPECT_TRUE(answer.starts_with(c.starts)) << answer.substr(0, 300);
        // The input is 1048576 bytes, so an answer that repeated it whole would be far over this
        // bound.
        EXPECT_LE(answer.size(), 400u);
        EXPECT_FALSE(hides_or_breaks(answer)) << answer.substr(0, 300);
    }
}

}  // namespace
}  // namespace vantrel::setup
