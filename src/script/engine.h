// The script engine: the one shared object through which scripts run. It holds the stored
// script records, the scripts that run now with their tasks, the last error and a bounded log
// of each script, and reports log lines and states to the page as "script" events.
//
// Every run of a script carries a token of its own. Whatever a run task, a trigger task or a
// firing does to the engine, it does only while its token is the one in the running table, so
// a run that was stopped or replaced never acts on its successor.
//
// Locks, never nested except as written here: `lifecycle` (start and stop, one at a time),
// then `state`; `load` (one vault load at a time), then `state`; `vault_write` (from the copy
// of the records to the rename of the file), then `state`. `state` is held only for short
// table work, never across a wait, file work, a task start or a sink call. A script's
// `BusyTriggers` lock is taken without `state`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/executor.h"
#include "radio/radio.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/runtime.h"
#include "script/language.h"
#include "script/placeholders.h"
#include "script/records.h"
#include "util/result.h"
#include "zozi/fanout.h"

namespace vantrel::zozi {
struct Zozi;
}

namespace vantrel::script {

// Every duration of the engine.
struct EngineTiming {
    // How long a startup command line waits for a radio to be connected.
    std::chrono::seconds radio_wait{60};
    // The period of the engine loop.
    std::chrono::seconds tick{5};
};

inline constexpr std::size_t kScriptLogLines = 500;

inline constexpr std::string_view kScriptsNotLoadedText =
    "Scripts aren't loaded (is storage locked?)";
inline constexpr std::string_view kNoSuchScriptText = "No such script";
inline constexpr std::string_view kNothingToRunText = "This script has nothing to run";

struct ScriptLogEntry {
    std::string script;
    std::int64_t time = 0;  // ms since the Unix epoch, 0 before it
    std::string level;      // "info", "warn", "error" or "did"
    std::string text;
    friend bool operator==(const ScriptLogEntry&, const ScriptLogEntry&) = default;
};

struct ScriptStatus {
    std::string id;
    std::string state;  // "running", "listening", "idle" or "error"
    std::optional<std::string> error;
    std::vector<std::string> triggers;
};

// The trigger blocks of one run whose task runs now.
struct BusyTriggers {
    std::mutex mutex;
    std::set<std::size_t> busy;  // under mutex
    // A link edge (connected, disconnected) that came while its block still ran: it runs once
    // that run has ended instead of being lost. Under mutex.
    std::map<std::size_t, PlaceholderMap> pending;
};

struct RunningScript {
    std::uint64_t token = 0;  // this run's, unique within the engine
    std::vector<runtime::JoinHandle<void>> trigger_tasks;
    std::shared_ptr<const ScriptProgram> program;
    std::shared_ptr<cli::SendLimit> send_limit;
    std::shared_ptr<BusyTriggers> busy_triggers = std::make_shared<BusyTriggers>();
    std::map<std::size_t, std::int64_t> last_fired;
    std::optional<runtime::JoinHandle<void>> main_task;
    // Set by the run task when its startup lines are over (before its task has ended).
    bool startup_done = false;
    std::int64_t started_ms = 0;
    Perms perms;
};

struct Engine final : zozi::ScriptTriggers, std::enable_shared_from_this<Engine> {
    Engine(std::shared_ptr<zozi::Zozi> zozi, radio::SessionWatch::Receiver radio_watch,
           EventSink sink, std::shared_ptr<runtime::Clock> clock, runtime::Executor executor,
           EngineTiming timing = {});

    const std::shared_ptr<zozi::Zozi> zozi;
    const radio::SessionWatch::Receiver radio_watch;
    const EventSink sink;
    const std::shared_ptr<runtime::Clock> clock;
    const runtime::Executor executor;
    const EngineTiming timing;
    const std::int64_t created_ms;

    std::mutex state;
    std::vector<ScriptDef> defs;                             // under state
    std::map<std::string, RunningScript> running;            // under state
    std::map<std::string, std::string> errors;               // under state
    std::map<std::string, std::deque<ScriptLogEntry>> logs;  // under state
    bool loaded = false;                                     // under state
    bool was_connected = false;                              // under state
    std::weak_ptr<radio::Session> was_session;               // under state: the last pass's
    std::uint64_t last_token = 0;                            // under state

    // The last-heard table of the node events (its own lock).
    zozi::NodeArrivals arrivals;

    std::mutex lifecycle;
    std::mutex load;
    std::mutex vault_write;

    // Test seams: called by a load after it read the vault and before it stores the records,
    // and by a vault write after it copied the records and before it writes them.
    std::function<void()> after_vault_read;
    std::function<void()> vault_before_write;

    // zozi::ScriptTriggers
    zozi::NodeArrivals& node_arrivals() override { return arrivals; }
    void fire_node_triggers(std::uint32_t num, bool is_new, const Json& data) override;
    void match_message(Json data) override;

    // Wall-clock milliseconds since the Unix epoch, 0 before it.
    std::int64_t now_ms() const;
    // The local time of now, for {time}, {date} and the schedules.
    LocalTime local_now() const;
    // The connected radio's session while its link is up, else null.
    std::shared_ptr<radio::Session> current_session() const {
        return radio::live_session(radio_watch);
    }
};

// Builds the engine and starts its loop with a weak reference to it.
std::shared_ptr<Engine> start_engine(std::shared_ptr<zozi::Zozi> zozi,
                                     radio::SessionWatch::Receiver radio_watch, EventSink sink,
                                     std::shared_ptr<runtime::Clock> clock,
                                     runtime::Executor executor, EngineTiming timing = {});

// --- records, logs, status ---
std::vector<ScriptDef> script_defs(Engine& engine);
// The stored scripts the list shows. One past the bounds of a source, or one that would make
// the list longer than kMaxScriptListBytes (both stored before saves checked them), is left
// out, named in the program's log, and given an error that says why.
std::vector<ScriptDef> listed_script_defs(Engine& engine);
void emit_script_log(Engine& engine, const std::string& id, std::string_view level,
                     std::string text);
std::vector<ScriptLogEntry> script_logs(Engine& engine, const std::string& id);
std::vector<ScriptStatus> script_statuses(Engine& engine);
void emit_script_status(Engine& engine);
bool background_scripts_running(Engine& engine);

// [{"script","time","level","text"}...] and [{"id","state","error","triggers"}...].
std::string log_entries_to_json_text(const std::vector<ScriptLogEntry>& entries);
std::string statuses_to_json_text(const std::vector<ScriptStatus>& statuses);

// Whether the run with `token` is the script's current one.
bool run_is_current(Engine& engine, const std::string& id, std::uint64_t token);

// --- starting and stopping ---
// Whether a start runs the script's startup lines (a start from the page) or only listens for
// its triggers (a resume when Vantrel starts, which doesn't run them again).
enum class StartupLines { run, skip };
Status start_script(Engine& engine, const std::string& id, StartupLines startup);
void stop_script(Engine& engine, const std::string& id);
void stop_all_scripts(Engine& engine);

// --- the commands' steps ---
// The page's name field sets no bound of its own; ids are the page's "s" and eight hex digits.
inline constexpr std::size_t kMaxScriptNameChars = 100;
inline constexpr std::size_t kMaxScriptIdChars = 64;
// The most the stored scripts take together, as the list's JSON text: the list is answered
// whole, and every reader of a JSON text stops at 16 MiB.
inline constexpr std::size_t kMaxScriptListBytes = std::size_t{8} << 20;
// `put_script_def` of a record from the page, refused first when its id or name is too long,
// its source too long ever to start (the parser's fault for it), or when the stored scripts
// with it would pass kMaxScriptListBytes.
Result<ScriptDef> save_script_command(Engine& engine, ScriptDef def);
Status delete_script(Engine& engine, const std::string& id);
Status start_script_command(Engine& engine, const std::string& id, bool enabled,
                            std::optional<bool> background);
Status stop_script_command(Engine& engine, const std::string& id);

}  // namespace vantrel::script
