/*
 * Runs a script's statements as coroutines. The run task sends the startup lines through the block
 * executor, which hands command lines to the CLI, sleeps, logs, and calls itself for the chosen
 * arm of a condition; conditions look up nodes in the history and then on the radio. A run is
 * known by its script id and token, which are compared with the engine's current run before each
 * statement and before each ending step. A stopped or replaced run therefore ends without changing
 * the entry of its successor. The engine's running and error maps are changed under its state
 * lock.
 */
#include "script/run.h"

#include <algorithm>

#include "json/json_integer.h"
#include "proto/json_write_records.h"
#include "proto/tables.h"
#include "radio/session.h"
#include "runtime/with_deadline.h"
#include "script/conditions.h"
#include "script/parse.h"
#include "store/records.h"
#include "util/text.h"
#include "zozi/zozi.h"

namespace vantrel::script {

namespace {

// Both members are plain booleans filled by position, so a changed order on either side would
// still build and swap the two rights.
cli::Perms cli_perms(const Perms& p) {
    return cli::Perms{p.settings, p.danger};
}

// Looks again after each change, since a change need not mean a live session. It also returns when
// changed() gives false, so the caller must check for a session itself. `rx` is held by reference
// and must outlive the task.
runtime::Task<void> until_connected(radio::SessionWatch::Receiver& rx) {
    while (!radio::live_session(rx)) {
        auto changing = rx.changed();
        const bool changed = co_await std::move(changing);
        if (!changed) co_return;
    }
}

// A command line of a block; the error is the line's failure text.
runtime::Task<Status> run_command_statement(std::shared_ptr<const BlockRun> run,
                                            const Command& command) {
    Engine& engine = *run->engine;
    auto session = engine.current_session();
    if (!session) {
        // Blocks started by triggers set this flag and fail at once; other runs wait for a radio
        // up to the engine's limit.
        if (run->fail_without_radio)
            co_return script_line_error(command.line, "No radio connected");
        emit_script_log(engine, run->script_id, "warn",
                        "Waiting for a radio to be connected\u2026");
        // Kept in this frame, because the waiting task only refers to it.
        radio::SessionWatch::Receiver rx = engine.radio_watch;
        auto waiting = until_connected(rx);
        auto limited =
            runtime::with_deadline(*engine.clock, engine.timing.radio_wait, std::move(waiting));
        (void)co_await std::move(limited);
        // The result of the timed wait is ignored and the session itself decides, so a radio that
        // arrived just at the limit still counts.
        session = radio::live_session(rx);
        if (!session) co_return script_line_error(command.line, "No radio connected");
        // The run may have been stopped during the wait. Success is returned without sending
        // anything, and the block's own check then ends the run as superseded.
        if (!run_is_current(engine, run->script_id, run->token)) co_return Status{};
    }
    // Expanded after the wait, so {time} is the time at which the command runs and not the time at
    // which it began to wait for a radio.
    auto words = expand_cli_words(command.words, *run->placeholders, engine.local_now());
    if (!words) co_return script_line_error(command.line, words.message());
    cli::CliContext context;
    // The sink holds the engine weakly: it doesn't keep the engine alive, and lines that come
    // after it has gone are dropped.
    std::weak_ptr<Engine> weak = run->engine;
    context.sink = [weak, id = run->script_id](cli::CliLine line) {
        if (auto e = weak.lock())
            emit_script_log(*e, id, cli::cli_level_text(line.level), std::move(line.text));
    };
    // The run's shared limiter, not a new one per command, so sends from successive lines and
    // nested blocks count together.
    context.send_limit = run->limiter;
    context.session = std::move(session);
    context.mesh = engine.zozi;
    context.perms = cli_perms(run->perms);
    auto running = cli::run_cli_words(context, std::move(*words));
    const Status done = co_await std::move(running);
    if (!done) co_return script_line_error_from_cause(command.line, done.error());
    co_return Status{};
}

// No reading gives an empty value, which is not the same as a level of 0.
std::optional<double> battery_of(const proto::NodeInfo& node) {
    if (node.device_metrics && node.device_metrics->battery_level)
        return static_cast<double>(*node.device_metrics->battery_level);
    return std::nullopt;
}

// Turns a preset's enum name into its display form: LONG_FAST becomes LongFast. A number outside
// the range, or one without a name, also gives LongFast; a preset added above MEDIUM_TURBO needs
// the bound raised.
std::string preset_display_name(std::int32_t preset) {
    using Preset = proto::Config::LoRaConfig::ModemPreset;
    std::string name = "LONG_FAST";
    if (preset >= 0 && preset <= static_cast<std::int32_t>(Preset::MEDIUM_TURBO))
        name = std::string(proto::enum_info_of<Preset>().name_of(preset).value_or("LONG_FAST"));
    std::string out;
    bool first = true;
    for (char c : name) {
        if (c == '_') {
            first = true;
            continue;
        }
        // The first letter of each word is kept and the others are lowered; an underscore is
        // dropped and starts the next word.
        out += first ? c : ascii_lower(c);
        first = false;
    }
    return out;
}

}  // namespace

std::string channel_display_name(const radio::RadioInfo& picture, std::uint32_t index) {
    for (const auto& channel : picture.channels) {
        // The sign is tested before the cast, since -1 would otherwise turn into 4294967295 and
        // could equal a requested index.
        if (channel.index < 0 || static_cast<std::uint32_t>(channel.index) != index) continue;
        if (channel.settings && !channel.settings->name.empty()) return channel.settings->name;
        // The channel was found but has no name of its own, so the search ends and the fallback
        // names below apply.
        break;
    }
    // Only channel 0 goes on to take the modem preset's name; an unnamed channel 2 is "Channel 2".
    if (index != 0) return "Channel " + std::to_string(index);
    std::int32_t preset = 0;
    for (const auto& section : picture.config)
        if (const auto* lora = std::get_if<proto::Config::lora>(&section.payload_variant)) {
            preset = lora->modem_preset;
            break;
        }
    return preset_display_name(preset);
}

// The history is asked even when `session` is null; only the radio's list needs a link. `engine`
// is a reference, so the caller keeps it alive until the task ends.
runtime::Task<std::optional<NodeView>> node_json_view(Engine& engine,
                                                      std::shared_ptr<radio::Session> session,
                                                      NodeRef ref) {
    if (engine.zozi) {
        if (auto store = zozi::current_store(*engine.zozi->history)) {
            // A store that can't be read is passed over; the radio's list is asked instead.
            if (auto rows = store::load_nodes(*store)) {
                std::vector<NodeView> views;
                views.reserve(rows->size());
                for (auto& row : *rows)
                    views.push_back(
                        {row.num, row.info, row.last_heard, json_battery_level(row.info)});
                // The pointer leads into the local `views`, so the node itself is returned and not
                // its address.
                if (const NodeView* found = find_node(ref, views)) co_return *found;
            }
        }
    }
    if (!session) co_return std::nullopt;
    auto reading = radio::session_radio_info(session);
    const radio::RadioInfo picture = co_await std::move(reading);
    std::vector<NodeView> views;
    views.reserve(picture.nodes.size());
    for (const auto& [num, node] : picture.nodes) {
        auto info = proto::node_info_to_json(node);
        // A node whose JSON can't be made stays in the list with null, so it can still be found by
        // number. The last-heard seconds are widened to 64 bits before the multiplication, as
        // 1,700,000,000 times 1000 doesn't fit in 32.
        views.push_back({node.num, info ? std::move(*info) : Json(nullptr),
                         static_cast<std::int64_t>(node.last_heard) * 1000, battery_of(node)});
    }
    if (const NodeView* found = find_node(ref, views)) co_return *found;
    co_return std::nullopt;
}

runtime::Task<bool> eval_condition(Engine& engine, std::shared_ptr<radio::Session> session,
                                   const ScriptCondition& condition, const PlaceholderMap& map) {
    // The clock is read once, so all parts of the condition are judged at the same moment, however
    // long the lookups take. The evaluation uses `condition` and `map` from the caller, which must
    // keep both alive across the waits.
    ConditionEvaluation evaluation(condition, map,
                                   condition_clock_at(std::chrono::system_clock::time_point(
                                       std::chrono::milliseconds(engine.now_ms()))));
    // The evaluation names one node at a time and goes on when it gets the answer; a node not
    // found is supplied as an empty value.
    while (!evaluation.done()) {
        auto looking = node_json_view(engine, session, *evaluation.wanted_node());
        auto found = co_await std::move(looking);
        evaluation.supply(std::move(found));
    }
    co_return evaluation.value();
}

// `statements` is a reference into the program that `run` holds, so it stays valid across the
// waits. An empty block completes at once.
runtime::Task<BlockOutcome> run_script_block(std::shared_ptr<const BlockRun> run,
                                             const std::vector<ScriptStatement>& statements) {
    Engine& engine = *run->engine;
    for (const ScriptStatement& statement : statements) {
        // A run that was stopped or replaced goes no further, wherever it was when that
        // happened (an abort only lands at the next wait).
        if (!run_is_current(engine, run->script_id, run->token))
            co_return BlockOutcome{BlockEnd::superseded, std::nullopt};
        if (const auto* command = std::get_if<Command>(&statement)) {
            auto running = run_command_statement(run, *command);
            Status done = co_await std::move(running);
            if (!done) co_return BlockOutcome{BlockEnd::failed, std::move(done).error()};
        } else if (const auto* wait = std::get_if<Wait>(&statement)) {
            auto sleeping = runtime::sleep_for(*engine.clock, clock_seconds(wait->duration));
            co_await std::move(sleeping);
        } else if (const auto* branch = std::get_if<If>(&statement)) {
            // Read once for the whole chain. Without a session no condition is evaluated and each
            // arm counts as false, so the final else block runs, even for conditions that name no
            // node.
            auto session = engine.current_session();
            // An `else if` chain is walked here arm by arm, whatever its length.
            const If* arm = branch;
            const std::vector<ScriptStatement>* chosen = nullptr;
            while (!chosen) {
                bool value = false;
                if (session) {
                    auto judging =
                        eval_condition(engine, session, arm->condition, *run->placeholders);
                    value = co_await std::move(judging);
                }
                // An else block made of a single If is the next arm; with more statements it is
                // run as an ordinary block.
                const If* next =
                    arm->else_block.size() == 1 ? std::get_if<If>(&arm->else_block[0]) : nullptr;
                if (value)
                    chosen = &arm->then_block;
                else if (next)
                    arm = next;
                else
                    chosen = &arm->else_block;
            }
            auto nested = run_script_block(run, *chosen);
            BlockOutcome outcome = co_await std::move(nested);
            // A stop, failure or supersession inside the arm ends this block too; otherwise the
            // lines after the `if` would still run.
            if (outcome.end != BlockEnd::completed) co_return outcome;
        } else if (const auto* log = std::get_if<Log>(&statement)) {
            emit_script_log(engine, run->script_id, "info",
                            expand_placeholders(log->text, *run->placeholders, engine.local_now()));
        } else {
            // Reached by elimination: the statement is none of the kinds above. A new kind of
            // statement needs its own branch, or it would end the script here.
            co_return BlockOutcome{BlockEnd::stopped, std::nullopt};
        }
    }
    // The check in the loop comes before each statement, so a run replaced during the last one is
    // caught only here.
    if (!run_is_current(engine, run->script_id, run->token))
        co_return BlockOutcome{BlockEnd::superseded, std::nullopt};
    co_return BlockOutcome{};
}

runtime::Task<void> script_run_task(std::shared_ptr<const BlockRun> run) {
    Engine& engine = *run->engine;
    const std::string& id = run->script_id;
    if (!run_is_current(engine, id, run->token)) co_return;
    emit_script_log(engine, id, "info", "Started");
    auto running = run_script_block(run, run->program->startup);
    const BlockOutcome outcome = co_await std::move(running);
    // Ends silently: whoever stopped or replaced the run has already dealt with its entry, and a
    // log line here would seem to belong to the newer run.
    if (outcome.end == BlockEnd::superseded) co_return;
    // A script with triggers must keep its entry after the startup lines, because
    // fire_script_trigger drops a firing whose run is not in the map.
    const bool listens = !run->program->triggers.empty();
    // Each ending step acts only on this run's own entry: a newer run of the script is left be.
    const auto settle = [&](const std::optional<std::string>& error) {
        std::lock_guard lock(engine.state);
        auto it = engine.running.find(id);
        // The token is compared again under the lock, since the run can be replaced between the
        // check before logging and this point. False tells the caller to send no status.
        if (it == engine.running.end() || it->second.token != run->token) return false;
        if (error) engine.errors[id] = *error;
        // This also holds after a failure: the error is stored, yet the entry of a listening
        // script stays and its triggers can still fire.
        if (listens)
            it->second.startup_done = true;
        else
            engine.running.erase(it);
        return true;
    };
    if (outcome.end == BlockEnd::failed) {
        const std::string text = outcome.error->message;
        if (!run_is_current(engine, id, run->token)) co_return;
        emit_script_log(engine, id, "error", text);
        if (!settle(text)) co_return;
    } else {
        // Both a completed block and an explicit stop come here, so a stop in the startup lines
        // doesn't end the listening either.
        if (!run_is_current(engine, id, run->token)) co_return;
        emit_script_log(engine, id, "info", listens ? "Startup lines done; listening" : "Finished");
        if (!settle(std::nullopt)) co_return;
    }
    // Sent last, when the entry and any error are already in place and the lock has been released.
    emit_script_status(engine);
}

}  // namespace vantrel::script
