#include "script/triggers.h"

#include <ctime>
#include <optional>
#include <utility>

#include "json/json_integer.h"
#include "json/json_values.h"
#include "proto/ports.h"
#include "radio/session.h"
#include "script/conditions.h"
#include "script/describe.h"
#include "script/run.h"
#include "util/text.h"

namespace vantrel::script {

namespace {

// Removes the block from its run's busy set when the block's task ends, however it ends (an
// aborted task drops a queued firing with it), unless the task has released it already.
struct BusyRelease {
    std::shared_ptr<BusyTriggers> busy;
    std::size_t index;
    bool held = true;
    ~BusyRelease() {
        if (!held) return;
        std::lock_guard lock(busy->mutex);
        busy->busy.erase(index);
        busy->pending.erase(index);
    }
};

std::string firing_line(const std::string& sentence, const PlaceholderMap& placeholders) {
    std::string line = json::capitalize_first(sentence);
    if (auto sender = placeholders.find("sender"); sender != placeholders.end())
        line += " (from " + sender->second + ")";
    return line;
}

runtime::Task<void> script_trigger_task(std::shared_ptr<const BlockRun> run, std::size_t index,
                                        std::shared_ptr<BusyTriggers> busy) {
    BusyRelease release{busy, index};
    for (;;) {
        auto running = run_script_block(run, run->program->triggers[index].body);
        BlockOutcome outcome = co_await std::move(running);
        const bool current = run_is_current(*run->engine, run->script_id, run->token);
        if (outcome.end == BlockEnd::failed && current)
            emit_script_log(*run->engine, run->script_id, "error", outcome.error->message);
        std::optional<PlaceholderMap> queued;
        {
            // Taken, or the block released, under one lock: a firing that comes now either
            // finds it busy and is queued here, or starts a run of its own.
            std::lock_guard lock(busy->mutex);
            if (auto it = busy->pending.find(index); it != busy->pending.end()) {
                queued = std::move(it->second);
                busy->pending.erase(it);
            }
            if (!queued || !current) {
                busy->busy.erase(index);
                release.held = false;
            }
        }
        if (!queued || !current) co_return;
        emit_script_log(
            *run->engine, run->script_id, "info",
            firing_line(describe_trigger(run->program->triggers[index].trigger), *queued));
        auto again = std::make_shared<BlockRun>(*run);
        again->placeholders = std::make_shared<const PlaceholderMap>(std::move(*queued));
        run = std::move(again);
    }
}

bool direct_message(const Json& data) {
    const Json* to = json::json_member(data, "toNode");
    if (!to) return true;
    const auto n = json::read_json_integer<std::uint64_t>(*to);
    if (!n.value) return true;
    return static_cast<std::uint32_t>(*n.value & 0xFFFFFFFFu) != proto::kBroadcastNode;
}

bool message_trigger_matches(const Message& trigger, bool direct, std::uint32_t channel,
                             std::string_view channel_name, std::uint32_t sender,
                             const Json& sender_info, const PlaceholderMap& map) {
    if (trigger.direct && !direct) return false;
    if (!trigger.direct && trigger.channel && direct) return false;
    if (trigger.channel) {
        if (direct) return false;
        if (const auto* i = std::get_if<ChannelIndex>(&*trigger.channel)) {
            if (i->index != channel) return false;
        } else if (!ascii_iequals(std::get<ChannelName>(*trigger.channel).name, channel_name)) {
            return false;
        }
    }
    if (trigger.from && !node_matches_ref(*trigger.from, sender, sender_info)) return false;
    if (trigger.contains && !message_contains(map, *trigger.contains)) return false;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A block's firing: the mark it leaves in the run and the placeholders its block runs with.
struct Firing {
    std::int64_t mark = 0;
    PlaceholderMap map;
};

}  // namespace

std::vector<ScriptSnapshot> running_snapshot(Engine& engine) {
    std::lock_guard lock(engine.state);
    std::vector<ScriptSnapshot> out;
    out.reserve(engine.running.size());
    for (const auto& [id, run] : engine.running)
        out.push_back({id, run.token, run.program, run.started_ms, run.last_fired});
    return out;
}

void fire_script_trigger(Engine& engine, const std::string& id, std::uint64_t token,
                         std::size_t index, PlaceholderMap placeholders, WhenBusy when_busy) {
    auto run = std::make_shared<BlockRun>();
    std::shared_ptr<BusyTriggers> busy;
    std::string sentence;
    {
        std::lock_guard lock(engine.state);
        auto it = engine.running.find(id);
        // A firing meant for a run that has since stopped or been replaced (maybe by an edited
        // program whose block of that index is another) is dropped.
        if (it == engine.running.end() || it->second.token != token) return;
        const RunningScript& r = it->second;
        if (index >= r.program->triggers.size()) return;
        run->program = r.program;
        run->perms = r.perms;
        run->limiter = r.send_limit;
        busy = r.busy_triggers;
        sentence = describe_trigger(r.program->triggers[index].trigger);
    }
    {
        std::lock_guard lock(busy->mutex);
        if (!busy->busy.insert(index).second) {
            if (when_busy == WhenBusy::queue) busy->pending[index] = std::move(placeholders);
            return;
        }
    }
    emit_script_log(engine, id, "info", firing_line(sentence, placeholders));
    run->script_id = id;
    run->token = token;
    run->engine = engine.shared_from_this();
    run->placeholders = std::make_shared<const PlaceholderMap>(std::move(placeholders));
    run->fail_without_radio = true;
    auto handle =
        runtime::spawn(engine.executor, script_trigger_task(run, index, busy), "script trigger");
    std::lock_guard lock(engine.state);
    auto it = engine.running.find(id);
    if (it == engine.running.end() || it->second.token != token) {
        // The run stopped meanwhile: its block must not go on with no one to stop it.
        handle.abort();
        return;
    }
    auto& tasks = it->second.trigger_tasks;
    std::erase_if(tasks, [](const runtime::JoinHandle<void>& t) { return t.finished(); });
    tasks.push_back(std::move(handle));
}

void Engine::fire_node_triggers(std::uint32_t num, bool is_new, const Json& data) {
    const Json* found = json::json_member(data, "info");
    const Json info = found ? *found : Json(nullptr);
    const PlaceholderMap map = node_placeholders(info, num);
    for (const auto& script : running_snapshot(*this)) {
        const auto& blocks = script.program->triggers;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto* event = std::get_if<TriggerEvent>(&blocks[i].trigger);
            const auto* appears = event ? std::get_if<NodeAppears>(event) : nullptr;
            if (!appears) continue;
            const bool fires = appears->node ? node_matches_ref(*appears->node, num, info) : is_new;
            if (fires) fire_script_trigger(*this, script.id, script.token, i, map);
        }
    }
}

void Engine::match_message(Json data) {
    (void)runtime::spawn(
        executor, script_event_match(shared_from_this(), running_snapshot(*this), std::move(data)),
        "script message match");
}

runtime::Task<void> script_event_match(std::shared_ptr<Engine> engine,
                                       std::vector<ScriptSnapshot> snapshot, Json data) {
    auto session = engine->current_session();
    if (!session) co_return;
    const std::uint32_t sender = message_sender(data);
    const std::uint32_t channel = message_channel(data);
    auto looking = node_json_view(*engine, session, NodeNum{sender});
    const std::optional<NodeView> view = co_await std::move(looking);
    const Json sender_info = view ? view->info : Json(nullptr);
    auto reading = radio::session_radio_info(session);
    const radio::RadioInfo picture = co_await std::move(reading);
    const std::string channel_name = channel_display_name(picture, channel);
    const PlaceholderMap map = message_placeholders(data, sender_info, channel_name);
    const bool direct = direct_message(data);
    for (const auto& script : snapshot) {
        const auto& blocks = script.program->triggers;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto* event = std::get_if<TriggerEvent>(&blocks[i].trigger);
            const auto* message = event ? std::get_if<Message>(event) : nullptr;
            if (!message) continue;
            if (message_trigger_matches(*message, direct, channel, channel_name, sender,
                                        sender_info, map))
                fire_script_trigger(*engine, script.id, script.token, i, map);
        }
    }
}

TickClock tick_clock_at(std::int64_t now_ms) {
    TickClock tick;
    tick.now_ms = now_ms < 0 ? 0 : now_ms;
    const std::time_t t = static_cast<std::time_t>(tick.now_ms / 1000);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return tick;
    tick.minute = static_cast<MinuteOfDay>(tm.tm_hour * 60 + tm.tm_min);
    // 1 January of year 1 is day 1.
    tick.day = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday)) +
               719163;
    tick.weekday = static_cast<Weekday>((tm.tm_wday + 6) % 7);
    return tick;
}

namespace {

// A `BatteryBelow` trigger's mark: armed until it fires, then fired until the battery has risen
// clear of the level again.
enum class BatteryMark : std::int64_t { armed = 0, fired = 1 };

// How many points above its level a battery must climb before its trigger is armed again, so
// that a battery wavering around the level fires once per low-battery episode, not at each dip.
constexpr double kBatteryRearmPoints = 5;

// The radio link's edges between the last pass and this one.
struct LinkEdges {
    bool lost = false;      // the link the last pass saw has gone
    bool returned = false;  // a link is up that the last pass didn't see
};

// What every trigger of one pass is evaluated against.
struct LoopPass {
    Engine& engine;
    std::shared_ptr<radio::Session> session;  // null without a live link
    TickClock tick;
    LinkEdges link;
};

// Compares the link with the last pass's and keeps it for the next.
LinkEdges link_edges(Engine& engine, const std::shared_ptr<radio::Session>& session) {
    const bool connected = session != nullptr;
    std::lock_guard lock(engine.state);
    // A new session in place of the last pass's is a link that went and came back.
    const bool same =
        !engine.was_session.owner_before(session) && !session.owner_before(engine.was_session);
    const LinkEdges edges{engine.was_connected && (!connected || !same),
                          connected && (!engine.was_connected || !same)};
    engine.was_connected = connected;
    engine.was_session = session;
    return edges;
}

std::optional<std::int64_t> last_mark(const ScriptSnapshot& script, std::size_t index) {
    const auto it = script.last_fired.find(index);
    if (it == script.last_fired.end()) return std::nullopt;
    return it->second;
}

// Writes a block's mark into its run, when that run is still the current one.
void store_mark(Engine& engine, const ScriptSnapshot& script, std::size_t index,
                std::int64_t mark) {
    std::lock_guard lock(engine.state);
    auto it = engine.running.find(script.id);
    if (it != engine.running.end() && it->second.token == script.token)
        it->second.last_fired[index] = mark;
}

// A link's loss or return happens once: a block still running when it comes runs again after.
bool is_link_edge_trigger(const Trigger& trigger) {
    const auto* event = std::get_if<TriggerEvent>(&trigger);
    return event && (std::holds_alternative<Connected>(*event) ||
                     std::holds_alternative<Disconnected>(*event));
}

void fire_marked(Engine& engine, const ScriptSnapshot& script, std::size_t index, Firing firing) {
    store_mark(engine, script, index, firing.mark);
    const WhenBusy when_busy = is_link_edge_trigger(script.program->triggers[index].trigger)
                                   ? WhenBusy::queue
                                   : WhenBusy::drop;
    fire_script_trigger(engine, script.id, script.token, index, std::move(firing.map), when_busy);
}

std::int64_t trigger_period_ms(Duration seconds) {
    return static_cast<std::int64_t>(std::min(seconds, kLongestClockSeconds)) * 1000;
}

// Fires a period after the start, then a period after each firing.
std::optional<Firing> interval_firing(const Interval& every, std::optional<std::int64_t> prev,
                                      std::int64_t started_ms, const TickClock& tick) {
    const std::int64_t base = prev ? *prev : started_ms;
    if (tick.now_ms - base < trigger_period_ms(every.period)) return std::nullopt;
    return Firing{tick.now_ms, {}};
}

// Fires in its minute (of its weekday, when it has one), once a local day.
std::optional<Firing> calendar_firing(MinuteOfDay minute, std::optional<Weekday> weekday,
                                      std::optional<std::int64_t> prev, const TickClock& tick) {
    if (weekday && *weekday != tick.weekday) return std::nullopt;
    if (tick.minute != minute || (prev && *prev == tick.day)) return std::nullopt;
    return Firing{tick.day, {}};
}

std::optional<Firing> schedule_firing(const Schedule& schedule, std::optional<std::int64_t> prev,
                                      std::int64_t started_ms, const TickClock& tick) {
    if (const auto* every = std::get_if<Interval>(&schedule))
        return interval_firing(*every, prev, started_ms, tick);
    if (const auto* daily = std::get_if<Daily>(&schedule))
        return calendar_firing(daily->minute, std::nullopt, prev, tick);
    const auto& weekly = std::get<Weekly>(schedule);
    return calendar_firing(weekly.minute, weekly.weekday, prev, tick);
}

// Fires once per silence: its mark is the last-heard time it fired for.
runtime::Task<std::optional<Firing>> silence_firing(const LoopPass& pass, const NodeSilent& silent,
                                                    std::optional<std::int64_t> prev) {
    if (!pass.session) co_return std::nullopt;
    auto looking = node_json_view(pass.engine, pass.session, silent.node);
    const auto view = co_await std::move(looking);
    if (!view) co_return std::nullopt;
    const std::int64_t silent_ms = pass.tick.now_ms - view->last_heard_ms;
    if (silent_ms <= trigger_period_ms(silent.period)) co_return std::nullopt;
    if (prev && *prev == view->last_heard_ms) co_return std::nullopt;
    co_return Firing{view->last_heard_ms, node_placeholders(view->info, view->num)};
}

// Fires when an armed trigger's battery is below the level; a fired one is armed again once
// the battery is at least the margin above it.
runtime::Task<std::optional<Firing>> battery_firing(const LoopPass& pass, const BatteryBelow& low,
                                                    const ScriptSnapshot& script,
                                                    std::size_t index) {
    if (!pass.session) co_return std::nullopt;
    auto looking = node_json_view(pass.engine, pass.session, low.node);
    const auto view = co_await std::move(looking);
    if (!view || !view->battery) co_return std::nullopt;
    const double battery = *view->battery;
    const std::optional<std::int64_t> prev = last_mark(script, index);
    const auto armed = static_cast<std::int64_t>(BatteryMark::armed);
    const auto fired = static_cast<std::int64_t>(BatteryMark::fired);
    if (battery < low.level && (!prev || *prev == armed))
        co_return Firing{fired, node_placeholders(view->info, view->num)};
    if (battery >= low.level + kBatteryRearmPoints && prev == fired)
        store_mark(pass.engine, script, index, armed);
    co_return std::nullopt;
}

bool is_connected_trigger(const Trigger& trigger) {
    const auto* event = std::get_if<TriggerEvent>(&trigger);
    return event && std::holds_alternative<Connected>(*event);
}

// Block `index` of the script as the loop sees it this pass: its firing, if any. `Message`
// and `NodeAppears` blocks fire from mesh events, never here.
runtime::Task<std::optional<Firing>> loop_trigger_firing(const LoopPass& pass,
                                                         const ScriptSnapshot& script,
                                                         std::size_t index) {
    const Trigger& trigger = script.program->triggers[index].trigger;
    const std::optional<std::int64_t> prev = last_mark(script, index);
    if (const auto* schedule = std::get_if<Schedule>(&trigger))
        co_return schedule_firing(*schedule, prev, script.started_ms, pass.tick);
    const auto& event = std::get<TriggerEvent>(trigger);
    if (const auto* silent = std::get_if<NodeSilent>(&event)) {
        auto evaluating = silence_firing(pass, *silent, prev);
        co_return co_await std::move(evaluating);
    }
    if (const auto* low = std::get_if<BatteryBelow>(&event)) {
        auto evaluating = battery_firing(pass, *low, script, index);
        co_return co_await std::move(evaluating);
    }
    const bool edge = (std::holds_alternative<Connected>(event) && pass.link.returned) ||
                      (std::holds_alternative<Disconnected>(event) && pass.link.lost);
    if (!edge) co_return std::nullopt;
    co_return Firing{pass.tick.now_ms, {}};
}

}  // namespace

runtime::Task<void> engine_loop_pass(std::shared_ptr<Engine> engine) {
    auto session = engine->current_session();
    const LinkEdges link = link_edges(*engine, session);
    const auto snapshot = running_snapshot(*engine);
    const LoopPass pass{*engine, std::move(session), tick_clock_at(engine->now_ms()), link};
    for (const auto& script : snapshot) {
        // When the link went and came back between two passes, the blocks for its loss run
        // before those for its return.
        std::vector<std::pair<std::size_t, Firing>> returns;
        const auto& blocks = script.program->triggers;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            auto evaluating = loop_trigger_firing(pass, script, i);
            std::optional<Firing> firing = co_await std::move(evaluating);
            if (!firing) continue;
            if (pass.link.lost && is_connected_trigger(blocks[i].trigger))
                returns.emplace_back(i, std::move(*firing));
            else
                fire_marked(*engine, script, i, std::move(*firing));
        }
        for (auto& [i, firing] : returns) fire_marked(*engine, script, i, std::move(firing));
    }
}

runtime::Task<void> script_engine_loop(std::weak_ptr<Engine> weak) {
    std::shared_ptr<runtime::Clock> clock;
    runtime::Duration period{};
    {
        auto engine = weak.lock();
        if (!engine) co_return;
        clock = engine->clock;
        period = engine->timing.tick;
    }
    // Ticks missed (a slow pass, a suspended computer) come one after another until caught up.
    runtime::TimePoint next = clock->now();
    for (;;) {
        if (clock->now() < next) {
            auto sleeping = runtime::sleep_until(*clock, next);
            co_await std::move(sleeping);
        }
        next += period;
        auto engine = weak.lock();
        if (!engine) co_return;
        auto pass = engine_loop_pass(std::move(engine));
        co_await std::move(pass);
    }
}

}  // namespace vantrel::script
