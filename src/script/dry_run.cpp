/*
 * Walks a script without waiting or following its stops, and returns log entries that tell what it
 * would do. script_dry_run parses the source, then sends the startup block and each trigger's body
 * through dry_run_block, which calls itself for both sides of an if. A shared DryWalk carries the
 * engine, permissions, send limit and log through these coroutines. Header entries carry the run's
 * id, while lines of a block have an empty script name and are indented. An error ends the block
 * it occurs in and those around it, and is logged as an entry before the walk goes on to the next
 * trigger.
 */
#include "script/dry_run.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "cli/options.h"
#include "json/json_values.h"
#include "script/describe.h"
#include "script/parse.h"
#include "script/run.h"
#include "util/overload.h"

namespace vantrel::script {

namespace {

// Held by shared_ptr and written under its mutex, as lines come both from the walk itself and from
// the sink given to commands.
struct DryRunLog {
    std::mutex mutex;
    std::vector<ScriptLogEntry> entries;  // under mutex
};

struct DryWalk {
    std::shared_ptr<Engine> engine;
    std::string id;
    std::shared_ptr<DryRunLog> log;
    std::shared_ptr<cli::SendLimit> limiter;
    Perms perms;
};

void add_entry(DryRunLog& log, Engine& engine, std::string script, std::string level,
               std::string text) {
    // The time is read while the lock is held, so entries are stamped in the order in which they
    // are added.
    std::lock_guard lock(log.mutex);
    log.entries.push_back({std::move(script), engine.now_ms(), std::move(level), std::move(text)});
}

// A line of a block, indented under its header.
void add_did(const DryWalk& walk, std::string_view level, std::string_view text) {
    add_entry(*walk.log, *walk.engine, "", std::string(level), "  " + std::string(text));
}

// Declared ahead because describe_condition, which lies outside the unnamed namespace, calls it
// before its definition.
std::string describe_condition_part(const ScriptCondition& c);

std::string node_text(const NodeRef& node) {
    return describe_node_ref(node);
}

}  // namespace

std::string describe_condition(const ScriptCondition& condition) {
    return describe_condition_part(condition);
}

namespace {

std::string describe_condition_part(const ScriptCondition& c) {
    return std::visit(
        Overload{
            [](const Battery& b) {
                return fmt::format("battery of {} {} {}", node_text(b.node),
                                   b.above ? "above" : "below", describe_battery_level(b.level));
            },
            [](const HeardWithin& h) {
                return fmt::format("{} heard within {}", node_text(h.node),
                                   describe_duration(h.period));
            },
            [](const SilentFor& s) {
                return fmt::format("{} silent for {}", node_text(s.node),
                                   describe_duration(s.period));
            },
            [](const MessageContains& m) { return "the message contains \"" + m.text + "\""; },
            [](const MessageFrom& m) { return "the message is from " + node_text(m.who); },
            [](const MessageOn& m) {
                return "the message is on " + describe_channel_ref(m.channel);
            },
            [](const TimeBetween& t) {
                return fmt::format("the time is between {} and {}", describe_time_of_day(t.start),
                                   describe_time_of_day(t.end));
            },
            [](const Not& n) { return "not (" + describe_condition_part(*n.operand) + ")"; },
            [](const And& a) {
                return describe_condition_part(*a.left) + " and " +
                       describe_condition_part(*a.right);
            },
            [](const Or& o) {
                return describe_condition_part(*o.left) + " or " +
                       describe_condition_part(*o.right);
            },
        },
        static_cast<const ScriptCondition::variant&>(c));
}

std::string join_words(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        // The space goes before every word but the first one taken, so there is none at either
        // end; a from beyond the last word gives an empty string.
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

runtime::Task<Status> dry_run_block(std::shared_ptr<const DryWalk> walk,
                                    std::shared_ptr<const PlaceholderMap> map,
                                    const std::vector<ScriptStatement>& statements) {
    // walk and map are shared pointers held in the coroutine's frame, so this reference and *map
    // stay valid across each co_await. statements is a plain reference: the caller must keep the
    // program alive until the task ends.
    Engine& engine = *walk->engine;
    const auto session = engine.current_session();
    for (const ScriptStatement& statement : statements) {
        if (const auto* command = std::get_if<Command>(&statement)) {
            // Placeholders are filled in before the words are run or parsed, so a failure in
            // either is about the expanded words and is reported with the command's line.
            auto words = expand_cli_words(command->words, *map, engine.local_now());
            if (!words) co_return script_line_error(command->line, words.message());
            if (session) {
                cli::CliContext context;
                // The sink holds the walk weakly: it does not keep the walk alive, and a line that
                // arrives after the walk is gone is dropped.
                std::weak_ptr<const DryWalk> weak = walk;
                context.sink = [weak](cli::CliLine line) {
                    if (auto w = weak.lock())
                        add_did(*w, cli::cli_level_text(line.level), line.text);
                };
                context.send_limit = walk->limiter;
                context.session = session;
                context.mesh = engine.zozi;
                context.perms = cli::Perms{walk->perms.settings, walk->perms.danger};
                context.dry_run = true;
                auto running = cli::run_cli_words(context, std::move(*words));
                const Status done = co_await std::move(running);
                if (!done) co_return script_line_error_from_cause(command->line, done.error());
            } else {
                // With no session the command is only parsed, to report bad arguments, and then
                // listed. A leading program name is dropped first, since it is no argument and the
                // text below adds one itself. The empty check must come before front().
                const std::size_t from = !words->empty() && (words->front() == "meshtastic" ||
                                                             words->front() == "vantrel")
                                             ? 1
                                             : 0;
                std::vector<std::string> rest(words->begin() + static_cast<std::ptrdiff_t>(from),
                                              words->end());
                auto parsed = cli::parse_cli_args(rest);
                if (!parsed) co_return script_line_error(command->line, parsed.message());
                add_did(*walk, "did", "Would run: meshtastic " + join_words(rest, 0));
            }
        } else if (const auto* wait = std::get_if<Wait>(&statement)) {
            add_did(*walk, "did", "Would wait " + describe_duration(wait->duration));
        } else if (const auto* branch = std::get_if<If>(&statement)) {
            // Stays false when there is no session, because the condition is then not judged at
            // all.
            bool value = false;
            if (session) {
                auto judging = eval_condition(engine, session, branch->condition, *map);
                value = co_await std::move(judging);
            }
            add_did(*walk, "did",
                    fmt::format("If {}: {} right now", describe_condition(branch->condition),
                                value ? "true" : "false"));
            // Both sides are walked whatever the condition's value, so the log covers the branch
            // that would not be taken now and errors in it come to light.
            auto then_walk = dry_run_block(walk, map, branch->then_block);
            const Status then_done = co_await std::move(then_walk);
            VANTREL_CO_TRY(then_done);
            if (!branch->else_block.empty()) {
                add_did(*walk, "did", "Otherwise:");
                auto else_walk = dry_run_block(walk, map, branch->else_block);
                const Status else_done = co_await std::move(else_walk);
                VANTREL_CO_TRY(else_done);
            }
        } else if (const auto* log = std::get_if<Log>(&statement)) {
            add_did(*walk, "did",
                    "Would log: " + expand_placeholders(log->text, *map, engine.local_now()));
        } else {
            add_did(*walk, "did", "Would stop here");
            // Ends this block only. The status is a success, so after a stop inside an if the
            // caller still lists the statements that follow that if.
            co_return Status{};
        }
    }
    co_return Status{};
}

std::string dry_run_id() {
    // One generator a thread, seeded once, needs no lock. The number is padded to eight hex
    // digits, so 42 would give dry-0000002a.
    thread_local std::mt19937 rng{std::random_device{}()};
    return fmt::format("dry-{:08x}", static_cast<std::uint32_t>(rng()));
}

PlaceholderMap sample_placeholders(const Trigger& trigger) {
    PlaceholderMap map;
    const auto* event = std::get_if<TriggerEvent>(&trigger);
    // The message keys are set for message triggers alone, so in other blocks those placeholders
    // are missing rather than empty. The node and battery keys are set for every trigger,
    // schedules included.
    if (event && std::holds_alternative<Message>(*event)) {
        map["sender"] = "Heron 18";
        map["sender_id"] = "!a3f2c19e";
        map["sender_short"] = "HE18";
        map["text"] = "status?";
        map["channel"] = "Storm Ops";
        map["channel_index"] = "1";
    }
    map["node"] = "Heron 18";
    map["node_id"] = "!a3f2c19e";
    map["battery"] = "28";
    return map;
}

}  // namespace

runtime::Task<std::vector<ScriptLogEntry>> script_dry_run(std::shared_ptr<Engine> engine,
                                                          std::string source, Perms perms) {
    auto walk = std::make_shared<DryWalk>();
    walk->engine = engine;
    walk->id = dry_run_id();
    walk->log = std::make_shared<DryRunLog>();
    walk->perms = perms;
    // Captures by reference, which holds because the lambda is called only inside this coroutine,
    // whose frame keeps walk and engine.
    const auto header = [&](std::string level, std::string text) {
        add_entry(*walk->log, *engine, walk->id, std::move(level), std::move(text));
    };
    // parsed lives in this frame until the end, which keeps alive the statements that
    // dry_run_block takes by reference.
    const auto parsed = parse_script(source);
    if (!parsed) {
        header("error", parsed.message());
    } else {
        const ScriptProgram& program = *parsed;
        // One limit is shared by all commands of the run, across startup and triggers, not one for
        // each block.
        walk->limiter = std::make_shared<cli::SendLimit>(engine->clock, engine->clock->now(), 0);
        std::shared_ptr<const DryWalk> shared = walk;
        if (!program.startup.empty()) {
            header("info", "When the script starts:");
            // Startup has no triggering event, so its block gets an empty map and not the sample
            // values.
            auto walking =
                dry_run_block(shared, std::make_shared<const PlaceholderMap>(), program.startup);
            const Status done = co_await std::move(walking);
            if (!done) header("error", done.message());
        }
        for (const auto& block : program.triggers) {
            header("info", json::capitalize_first(describe_trigger(block.trigger)) + ":");
            auto map = std::make_shared<const PlaceholderMap>(sample_placeholders(block.trigger));
            auto walking = dry_run_block(shared, std::move(map), block.body);
            const Status done = co_await std::move(walking);
            if (!done) header("error", done.message());
        }
    }
    // Locked because a sink may still add a line; the entries are copied out before the lock is
    // released.
    std::lock_guard lock(walk->log->mutex);
    co_return walk->log->entries;
}

}  // namespace vantrel::script
