/*
 * Keeps the table of running scripts and carries out the page's commands on it: save, start, stop,
 * delete and report. A start stops the earlier run, looks up the record, parses its source, enters
 * a run with a fresh token in the table and spawns a task for the startup lines. Log lines go to a
 * bounded ring per script and to the sink, while states are worked out on demand from the records,
 * the errors and the running table. Starting and stopping happen under `lifecycle`, with `state`
 * taken inside it for short scopes that end before tasks are aborted or spawned and before the
 * sink is called.
 */
#include "script/engine.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/json_text.h"
#include "log/log.h"
#include "radio/session.h"
#include "script/describe.h"
#include "script/parse.h"
#include "script/run.h"
#include "script/triggers.h"
#include "script/vault.h"
#include "util/utf8.h"
#include "zozi/zozi.h"

namespace vantrel::script {

namespace {
const log::Target engine_log{"vantrel_zozi_lib::scripts"};
}  // namespace

namespace {

// Used both for the single event in emit_script_log and for the array in log_entries_to_json_text,
// so the two have the same shape.
void write_log_entry(json::JsonWriter& w, const ScriptLogEntry& e) {
    w.begin_object();
    json::json_write_str_field(w, "script", e.script);
    json::json_write_i64_field(w, "time", e.time);
    json::json_write_str_field(w, "level", e.level);
    json::json_write_str_field(w, "text", e.text);
    w.end_object();
}

// The "error" key is written even when there is no error, as null, so a reader finds the same four
// keys in each status.
void write_status(json::JsonWriter& w, const ScriptStatus& s) {
    w.begin_object();
    json::json_write_str_field(w, "id", s.id);
    json::json_write_str_field(w, "state", s.state);
    w.key("error");
    if (s.error)
        w.string(*s.error);
    else
        w.null();
    w.key("triggers");
    json::json_write_string_array(w, s.triggers);
    w.end_object();
}

// Keeps the order of the program's trigger blocks. start_script joins the sentences for its
// "Listening" line and script_statuses reports them as a list.
std::vector<std::string> trigger_sentences(const ScriptProgram& program) {
    std::vector<std::string> out;
    for (const auto& block : program.triggers) out.push_back(describe_trigger(block.trigger));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Takes the script's run out of the table and ends its tasks; the lifecycle lock is held.
void stop_script_locked(Engine& engine, const std::string& id) {
    std::optional<RunningScript> taken;
    {
        // The run leaves the table before its tasks are aborted, so a task that still gets to act
        // finds its token gone. The scope ends here because the two emits below lock `state`
        // themselves.
        std::lock_guard lock(engine.state);
        auto it = engine.running.find(id);
        // Nothing runs under this id: no "Stopped" line and no status event. A first start passes
        // through here.
        if (it == engine.running.end()) return;
        taken = std::move(it->second);
        engine.running.erase(it);
    }
    if (taken->main_task) taken->main_task->abort();
    for (const auto& task : taken->trigger_tasks) task.abort();
    emit_script_log(engine, id, "info", "Stopped");
    emit_script_status(engine);
}

// Searches a copy of the records, so the caller may change or move the result without a lock. The
// change reaches the stored records when it is handed to put_script_def.
std::optional<ScriptDef> find_def(Engine& engine, const std::string& id) {
    for (auto& def : script_defs(engine))
        if (def.id == id) return std::move(def);
    return std::nullopt;
}

}  // namespace

// Members are initialized in the order the class declares them, so `clock` is set before
// created_ms reads it, and created_ms before `arrivals` takes it. Reordering those declarations
// would break this.
Engine::Engine(std::shared_ptr<zozi::Zozi> zozi_, radio::SessionWatch::Receiver radio_watch_,
               EventSink sink_, std::shared_ptr<runtime::Clock> clock_, runtime::Executor executor_,
               EngineTiming timing_)
    : zozi(std::move(zozi_)),
      radio_watch(std::move(radio_watch_)),
      sink(std::move(sink_)),
      clock(std::move(clock_)),
      executor(std::move(executor_)),
      timing(timing_),
      created_ms(std::max<std::int64_t>(clock->unix_ms(), 0)),
      arrivals(created_ms) {}

std::int64_t Engine::now_ms() const {
    return std::max<std::int64_t>(clock->unix_ms(), 0);
}

// Goes through now_ms, so local times and the times of log entries come from the same clock and
// share its floor of 0.
LocalTime Engine::local_now() const {
    return local_time_at(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms())));
}

std::shared_ptr<Engine> start_engine(std::shared_ptr<zozi::Zozi> zozi,
                                     radio::SessionWatch::Receiver radio_watch, EventSink sink,
                                     std::shared_ptr<runtime::Clock> clock,
                                     runtime::Executor executor, EngineTiming timing) {
    // The engine has to be owned by a shared_ptr, because start_script calls shared_from_this.
    // `executor` is copied rather than moved here, since the spawn below still needs it.
    auto engine = std::make_shared<Engine>(std::move(zozi), std::move(radio_watch), std::move(sink),
                                           std::move(clock), executor, timing);
    (void)runtime::spawn(executor, script_engine_loop(engine), "script engine loop");
    return engine;
}

// ---------------------------------------------------------------------------------------------
// Records, logs and status

std::vector<ScriptDef> script_defs(Engine& engine) {
    std::lock_guard lock(engine.state);
    return engine.defs;
}

std::vector<ScriptDef> listed_script_defs(Engine& engine) {
    std::vector<ScriptDef> listed;
    std::size_t total = 2;  // the brackets
    for (auto& def : script_defs(engine)) {
        const Status within = script_size_fault(def.source);
        // The extra byte is the comma. The last record has none, so the sum is at most one byte
        // too high: two records of 100 bytes count as 2 + 101 + 101 = 204 for a list of 203.
        const std::size_t size = script_def_to_text(def).size() + 1;
        // A record that doesn't fit is passed over without ending the loop, so a shorter one after
        // it can still be listed.
        if (within && total + size <= kMaxScriptListBytes) {
            total += size;
            listed.push_back(std::move(def));
            continue;
        }
        std::string why =
            within ? "The stored scripts are too long together to show this one as well; delete "
                     "a script, or save a shorter one under its id."
                   : "This script is too long to show or run (" + within.message() +
                         "); delete it, or save a shorter one under its id.";
        engine_log.warn("Script \"{}\" (id {}) isn't listed: {}", def.name, def.id,
                        within ? std::string("the list is full") : within.message());
        std::lock_guard lock(engine.state);
        // script_statuses reports this text, and a script that isn't running then shows as
        // "error". A start erases it once the source has parsed.
        engine.errors[def.id] = std::move(why);
    }
    return listed;
}

void emit_script_log(Engine& engine, const std::string& id, std::string_view level,
                     std::string text) {
    ScriptLogEntry entry{id, engine.now_ms(), std::string(level), std::move(text)};
    std::string out;
    // The JSON is made before the entry is moved into the ring; afterwards `entry` no longer holds
    // its text.
    json::JsonWriter w(out);
    write_log_entry(w, entry);
    {
        std::lock_guard lock(engine.state);
        auto& ring = engine.logs[id];
        ring.push_back(std::move(entry));
        while (ring.size() > kScriptLogLines) ring.pop_front();
    }
    // The sink is called after `state` is released. Without a sink the line still stays in the
    // ring.
    if (engine.sink) engine.sink("scriptLog", JsonText{std::move(out)});
}

std::vector<ScriptLogEntry> script_logs(Engine& engine, const std::string& id) {
    std::lock_guard lock(engine.state);
    // find rather than operator[], so that asking for an unknown id doesn't create an empty ring
    // for it.
    auto it = engine.logs.find(id);
    if (it == engine.logs.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<ScriptStatus> script_statuses(Engine& engine) {
    std::lock_guard lock(engine.state);
    std::vector<ScriptStatus> out;
    // Goes by the records, not by the running table, so the order is that of the records and an id
    // without a record gets no status.
    for (const auto& def : engine.defs) {
        ScriptStatus s;
        s.id = def.id;
        if (auto e = engine.errors.find(def.id); e != engine.errors.end()) s.error = e->second;
        if (auto r = engine.running.find(def.id); r != engine.running.end()) {
            // "running" means that the startup lines are still going. Once startup_done is set,
            // which is before the task itself has ended, or when the run was started without
            // startup lines, the state is "listening".
            const bool busy =
                r->second.main_task && !r->second.main_task->finished() && !r->second.startup_done;
            s.state = busy ? "running" : "listening";
            s.triggers = trigger_sentences(*r->second.program);
        } else {
            s.state = s.error ? "error" : "idle";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Must be called without `state`, which script_statuses locks itself; the mutex isn't recursive.
void emit_script_status(Engine& engine) {
    std::string text = statuses_to_json_text(script_statuses(engine));
    if (engine.sink) engine.sink("scriptStatus", JsonText{std::move(text)});
}

bool background_scripts_running(Engine& engine) {
    std::lock_guard lock(engine.state);
    // A record that doesn't say whether it runs in the background counts as one that doesn't.
    for (const auto& def : engine.defs)
        if (def.background.value_or(false) && engine.running.count(def.id)) return true;
    return false;
}

std::string log_entries_to_json_text(const std::vector<ScriptLogEntry>& entries) {
    return json::json_array_text(entries, write_log_entry);
}

std::string statuses_to_json_text(const std::vector<ScriptStatus>& statuses) {
    return json::json_array_text(statuses, write_status);
}

// start_script hands out tokens from 1 upward, so a token left at its default of 0 matches none of
// its runs. The answer can be out of date as soon as the lock is released.
bool run_is_current(Engine& engine, const std::string& id, std::uint64_t token) {
    std::lock_guard lock(engine.state);
    auto it = engine.running.find(id);
    return it != engine.running.end() && it->second.token == token;
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping

Status start_script(Engine& engine, const std::string& id, StartupLines startup) {
    // One start or stop at a time: two starts of one script could otherwise both insert a run,
    // the later replacing the earlier with its tasks still going and no one left to stop them.
    std::lock_guard lifecycle(engine.lifecycle);
    // The old run ends before the new source is looked up and parsed, so a start that fails below
    // leaves the script stopped, not running its earlier program.
    stop_script_locked(engine, id);
    const auto def = find_def(engine, id);
    if (!def) return fail(std::string(kNoSuchScriptText));
    auto program =
        std::make_shared<const ScriptProgram>(VANTREL_TRY_VALUE(parse_script(def->source)));
    // Made anew for each start and shared by the table entry and the startup block, so both hold
    // the same limit.
    auto limit = std::make_shared<cli::SendLimit>(engine.clock, engine.clock->now(),
                                                  def->send_interval_secs);
    const bool run_main = startup == StartupLines::run && !program->startup.empty();
    // Without startup lines to run, a script needs at least one trigger. One that has startup
    // lines alone is therefore refused under StartupLines::skip and gets no table entry.
    if (!run_main) {
        if (program->triggers.empty()) return fail(std::string(kNothingToRunText));
        emit_script_log(engine, id, "info",
                        "Listening: " + join(trigger_sentences(*program), "; "));
    }
    std::uint64_t token = 0;
    {
        std::lock_guard lock(engine.state);
        // Cleared after the last return that can fail, so a refused start keeps the earlier error.
        engine.errors.erase(id);
        token = ++engine.last_token;
        RunningScript run;
        run.token = token;
        run.program = program;
        run.send_limit = limit;
        run.started_ms = engine.now_ms();
        run.perms = def->perms;
        engine.running[id] = std::move(run);
    }
    if (run_main) {
        // The entry is in the table before the task runs, so the task finds its own run.
        auto block = std::make_shared<BlockRun>();
        block->script_id = id;
        block->token = token;
        block->engine = engine.shared_from_this();
        block->program = program;
        block->placeholders = std::make_shared<const PlaceholderMap>();
        block->limiter = limit;
        block->perms = def->perms;
        block->fail_without_radio = false;
        auto handle = runtime::spawn(engine.executor, script_run_task(block), "script run");
        std::lock_guard lock(engine.state);
        // `state` wasn't held across the spawn, so the entry is looked up again, and the token
        // makes sure that the handle goes to this run.
        auto it = engine.running.find(id);
        if (it != engine.running.end() && it->second.token == token)
            it->second.main_task = std::move(handle);
    }
    emit_script_status(engine);
    return {};
}

void stop_script(Engine& engine, const std::string& id) {
    std::lock_guard lifecycle(engine.lifecycle);
    stop_script_locked(engine, id);
}

void stop_all_scripts(Engine& engine) {
    std::lock_guard lifecycle(engine.lifecycle);
    // The ids are copied out first, because stop_script_locked locks `state` itself and erases
    // from the map being walked here.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(engine.state);
        for (const auto& [id, run] : engine.running) ids.push_back(id);
    }
    for (const auto& id : ids) stop_script_locked(engine, id);
}

// ---------------------------------------------------------------------------------------------
// The commands' steps

Result<ScriptDef> save_script_command(Engine& engine, ScriptDef def) {
    // A text never has more characters than bytes, so the count is needed only past the byte test.
    // A name of 60 two-byte letters is 120 bytes but 60 characters, and passes the limit of 100.
    const auto too_long = [](const std::string& text, std::size_t most) {
        return text.size() > most && utf8::character_count(text) > most;
    };
    if (too_long(def.id, kMaxScriptIdChars))
        return fail(
            fmt::format("A script's id can be at most {} characters long.", kMaxScriptIdChars));
    if (too_long(def.name, kMaxScriptNameChars))
        return fail(
            fmt::format("A script's name can be at most {} characters long.", kMaxScriptNameChars));
    VANTREL_TRY(script_size_fault(def.source));
    {
        // The list with this record in its place, or at the end.
        std::size_t total = 2 + script_def_to_text(def).size() + 1;
        // The stored record with the same id is left out, so saving a script again counts its new
        // text and not the old one as well.
        for (const ScriptDef& stored : script_defs(engine))
            if (stored.id != def.id) total += script_def_to_text(stored).size() + 1;
        if (total > kMaxScriptListBytes)
            return fail(fmt::format(
                "The scripts can take at most {} MiB together, and this one would pass that; "
                "delete a script or shorten one first.",
                kMaxScriptListBytes >> 20));
    }
    return put_script_def(engine, std::move(def));
}

Status delete_script(Engine& engine, const std::string& id) {
    {
        // Before the vault was read the list in memory is empty, and writing it would replace
        // every stored script with nothing.
        std::lock_guard lock(engine.state);
        if (!engine.loaded) return fail(std::string(kScriptsNotLoadedText));
    }
    // Stopping comes before the log is erased: its "Stopped" line would otherwise create a new
    // ring for a script that is gone.
    stop_script(engine, id);
    {
        std::lock_guard lock(engine.state);
        std::erase_if(engine.defs, [&](const ScriptDef& d) { return d.id == id; });
        engine.logs.erase(id);
    }
    // Called with `state` released, since the write takes `vault_write` first and `state` after
    // it.
    return write_script_vault(engine);
}

Status start_script_command(Engine& engine, const std::string& id, bool enabled,
                            std::optional<bool> background) {
    auto def = find_def(engine, id);
    if (!def) return fail(std::string(kNoSuchScriptText));
    def->enabled = enabled;
    // Without a value from the caller the stored choice stays as it was.
    if (background) def->background = background;
    // The record is stored before the start, so `enabled` and `background` stay saved even when
    // the start then fails.
    VANTREL_TRY(put_script_def(engine, std::move(*def)));
    return start_script(engine, id, StartupLines::run);
}

Status stop_script_command(Engine& engine, const std::string& id) {
    stop_script(engine, id);
    auto def = find_def(engine, id);
    // A script without a record has nothing to switch off, so this counts as success.
    if (!def) return {};
    def->enabled = false;
    VANTREL_TRY(put_script_def(engine, std::move(*def)));
    return {};
}

}  // namespace vantrel::script
