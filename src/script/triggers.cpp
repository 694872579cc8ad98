// What fires trigger blocks: received messages and arriving nodes (through the mesh sink's
// fan-out), and the engine loop's schedules, node watches and connection edges.
#include <ctime>

#include "json/json_integer.h"
#include "json/json_values.h"
#include "proto/ports.h"
#include "radio/session.h"
#include "script/conditions.h"
#include "script/describe.h"
#include "script/engine.h"
#include "util/text.h"

namespace vantrel::script {

namespace {

// Removes the block from its run's busy set when the block's task ends, however it ends.
struct BusyRelease {
    std::shared_ptr<BusyTriggers> busy;
    std::size_t index;
    ~BusyRelease() {
        std::lock_guard lock(busy->mutex);
        busy->busy.erase(index);
    }
};

runtime::Task<void> script_trigger_task(std::shared_ptr<const BlockRun> run, std::size_t index,
                                        std::shared_ptr<BusyTriggers> busy) {
    BusyRelease release{std::move(busy), index};
    auto running = run_script_block(run, run->program->triggers[index].body);
    BlockOutcome outcome = co_await std::move(running);
    if (outcome.end == BlockEnd::failed && run_is_current(*run->engine, run->script_id, run->token))
        emit_script_log(*run->engine, run->script_id, "error", outcome.error->message);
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
                         std::size_t index, PlaceholderMap placeholders) {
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
        if (!busy->busy.insert(index).second) return;
    }
    std::string line = json::capitalize_first(sentence);
    if (auto sender = placeholders.find("sender"); sender != placeholders.end())
        line += " (from " + sender->second + ")";
    emit_script_log(engine, id, "info", std::move(line));
    run->script_id = id;
    run->token = token;
    run->engine = engine.shared_from_this();
    run->placeholders = std::make_shared<const PlaceholderMap>(std::move(placeholders));
    run->fail_without_radio = true;
    auto handle = runtime::spawn(engine.executor, script_trigger_task(run, index, busy),
                                 "script trigger");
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
    (void)runtime::spawn(executor,
                         script_event_match(shared_from_this(), running_snapshot(*this), std::move(data)),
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

runtime::Task<void> engine_loop_pass(std::shared_ptr<Engine> engine) {
    const auto session = engine->current_session();
    const bool connected = session != nullptr;
    bool lost = false;      // the link the last pass saw has gone
    bool returned = false;  // a link is up that the last pass didn't see
    {
        std::lock_guard lock(engine->state);
        // A new session in place of the last pass's is a link that went and came back.
        const bool same = !engine->was_session.owner_before(session) &&
                          !session.owner_before(engine->was_session);
        lost = engine->was_connected && (!connected || !same);
        returned = connected && (!engine->was_connected || !same);
        engine->was_connected = connected;
        engine->was_session = session;
    }
    const auto snapshot = running_snapshot(*engine);
    const TickClock tick = tick_clock_at(engine->now_ms());
    for (const auto& script : snapshot) {
        const auto fire = [&](std::size_t i, Firing firing) {
            {
                std::lock_guard lock(engine->state);
                auto it = engine->running.find(script.id);
                if (it != engine->running.end() && it->second.token == script.token)
                    it->second.last_fired[i] = firing.mark;
            }
            fire_script_trigger(*engine, script.id, script.token, i, std::move(firing.map));
        };
        // When the link went and came back between two passes, the blocks for its loss run
        // before those for its return.
        std::vector<std::size_t> returns;
        const auto& blocks = script.program->triggers;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            std::optional<std::int64_t> prev;
            if (auto it = script.last_fired.find(i); it != script.last_fired.end()) prev = it->second;
            std::optional<Firing> firing;
            const Trigger& trigger = blocks[i].trigger;
            if (const auto* schedule = std::get_if<Schedule>(&trigger)) {
                if (const auto* every = std::get_if<Interval>(schedule)) {
                    const std::int64_t period_ms =
                        static_cast<std::int64_t>(std::min(every->period, kLongestClockSeconds)) * 1000;
                    const std::int64_t base = prev ? *prev : script.started_ms;
                    if (tick.now_ms - base >= period_ms) firing = Firing{tick.now_ms, {}};
                } else {
                    MinuteOfDay minute = 0;
                    bool day_matches = true;
                    if (const auto* daily = std::get_if<Daily>(schedule)) {
                        minute = daily->minute;
                    } else {
                        const auto& weekly = std::get<Weekly>(*schedule);
                        minute = weekly.minute;
                        day_matches = weekly.weekday == tick.weekday;
                    }
                    if (day_matches && tick.minute == minute && (!prev || *prev != tick.day))
                        firing = Firing{tick.day, {}};
                }
            } else {
                const auto& event = std::get<TriggerEvent>(trigger);
                if (const auto* silent = std::get_if<NodeSilent>(&event)) {
                    if (!session) continue;
                    auto looking = node_json_view(*engine, session, silent->node);
                    const auto view = co_await std::move(looking);
                    if (!view) continue;
                    const std::int64_t period_ms =
                        static_cast<std::int64_t>(std::min(silent->period, kLongestClockSeconds)) * 1000;
                    if (tick.now_ms - view->last_heard_ms > period_ms &&
                        (!prev || *prev != view->last_heard_ms))
                        firing = Firing{view->last_heard_ms, node_placeholders(view->info, view->num)};
                } else if (const auto* low = std::get_if<BatteryBelow>(&event)) {
                    if (!session) continue;
                    auto looking = node_json_view(*engine, session, low->node);
                    const auto view = co_await std::move(looking);
                    if (!view || !view->battery) continue;
                    const double battery = *view->battery;
                    if (battery < low->level && (!prev || *prev == 0)) {
                        firing = Firing{1, node_placeholders(view->info, view->num)};
                    } else if (battery >= low->level + 5 && prev && *prev == 1) {
                        std::lock_guard lock(engine->state);
                        auto it = engine->running.find(script.id);
                        if (it != engine->running.end() && it->second.token == script.token)
                            it->second.last_fired[i] = 0;
                    }
                } else if (std::holds_alternative<Connected>(event)) {
                    if (returned && lost)
                        returns.push_back(i);
                    else if (returned)
                        firing = Firing{tick.now_ms, {}};
                } else if (std::holds_alternative<Disconnected>(event)) {
                    if (lost) firing = Firing{tick.now_ms, {}};
                }
            }
            if (firing) fire(i, std::move(*firing));
        }
        for (std::size_t i : returns) fire(i, Firing{tick.now_ms, {}});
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
