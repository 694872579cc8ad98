/*
 * Keeps one connection to a radio going from connect to its end. connect opens the link,
 * start_session stores a new Session in the slot and spawns its task, and reconnect_supervisor
 * waits for that task and reopens the link after a loss until it gives up or is stopped. Each
 * session reports through a Forwarder to the interface, the pump and the state channel. The slot
 * is used under slot_lock, connect_lock lets one connect or wind-up run at a time, and the
 * connection's stop flag both ends it and identifies it across reopened sessions.
 */
#include "radio/radio.h"

#include "ble/ble_link.h"
#include "link/open_link.h"
#include "log/log.h"
#include "proto/from_radio.h"
#include "proto/json_write.h"
#include "radio/radio_event.h"
#include "runtime/with_deadline.h"

namespace vantrel::radio {

namespace {

const log::Target radio_log{"vantrel_zozi_lib::radio"};
std::atomic<std::size_t> g_live_supervisors{0};

// Keeps the number behind live_supervisors. It is a local of the coroutine, so the count falls on
// a normal return and also when the coroutine is destroyed while suspended. A copy would be
// subtracted without having been added, so copying is barred.
struct SupervisorCount {
    SupervisorCount() { ++g_live_supervisors; }
    ~SupervisorCount() { --g_live_supervisors; }
    SupervisorCount(const SupervisorCount&) = delete;
    SupervisorCount& operator=(const SupervisorCount&) = delete;
};

void emit(const Radio& radio, const std::string& text) {
    if (radio.env.emit) radio.env.emit(text);
}

void emit_status(const Radio& radio, RadioPhase phase, const link::ConnectTarget& target,
                 std::optional<std::string> detail = std::nullopt) {
    emit(radio, status_event_text(phase, &target, detail));
}

// The pointer leads into target, so it is good only as long as target is neither destroyed nor
// reassigned.
const std::string* serial_port(const link::ConnectTarget& target) {
    const auto* s = std::get_if<link::SerialTarget>(&target);
    return s ? &s->port : nullptr;
}

std::shared_ptr<discovery::Discovery> discovery_of(const Radio& radio) {
    return radio.env.discovery ? radio.env.discovery() : nullptr;
}

void release_port(const Radio& radio, const std::string& port) {
    if (auto d = discovery_of(radio)) discovery::release_port(*d, port);
}

// Queues a session's goodbye on its link.
void say_goodbye(Session& session) {
    proto::ToRadio goodbye;
    goodbye.payload_variant.emplace<proto::ToRadio::disconnect>(true);
    (void)session.queue_goodbye(proto::encode_to_radio(goodbye));
}

// Asks a session's link to say goodbye and its task to end.
void stop_session(Session& session) {
    say_goodbye(session);
    session.fire_stop();
}

// Runs as a task of its own because Forwarder::item is a plain callback and can't await slot_lock.
// The weak pointer lets the session end in the meantime: lock then gives null and nothing is
// published.
runtime::Task<void> on_radio_ready(std::shared_ptr<Radio> radio, link::ConnectTarget target,
                                   std::weak_ptr<Session> ready) {
    {
        // Only the slot's current session is published, and only the one that became ready:
        // a session that has ended meanwhile must not reach the state channel.
        auto guard = co_await radio->slot_lock.lock();
        auto session = ready.lock();
        if (session && radio->slot && radio->slot->session == session) radio->state.send(session);
    }
    const std::string* port = serial_port(target);
    if (!port || !radio->env.learn_board) co_return;
    auto picture = co_await build_radio_snapshot(radio);
    if (auto summary = discovery::node_summary(picture)) radio->env.learn_board(*port, *summary);
}

// The item callback of one session.
class Forwarder final : public ItemSink {
  public:
    // Radio and session are held weakly: the Radio's slot owns the session and the session owns
    // this callback, so an owning pointer back would close a cycle and keep them alive.
    Forwarder(std::weak_ptr<Radio> radio, link::ConnectTarget target, PumpQueue::Sender pump)
        : radio_(std::move(radio)), target_(std::move(target)), pump_(std::move(pump)) {}

    void attach(std::weak_ptr<Session> session) { session_ = std::move(session); }

    void item(RadioItem item) override {
        auto radio = radio_.lock();
        if (!radio) return;
        if (auto* phase = std::get_if<RadioPhase>(&item)) {
            if (*phase == RadioPhase::ready)
                runtime::spawn(radio->env.executor, on_radio_ready(radio, target_, session_),
                               "radio ready");
            emit_status(*radio, *phase, target_);
        } else if (auto* message = std::get_if<proto::FromRadio>(&item)) {
            if (auto text = from_radio_event_text(*message)) emit(*radio, *text);
            PumpQueue::Sender pump;
            {
                std::lock_guard lock(mutex_);
                // The sender is copied under the mutex and used outside it, so a send doesn't hold
                // up session_ended. Once the session has ended the copy is empty and the message
                // goes to the interface only.
                pump = pump_;
            }
            if (pump) pump.send(std::move(*message));
        } else if (auto* line = std::get_if<LogLine>(&item)) {
            if (radio->env.log_line) radio->env.log_line(line->text);
            emit(*radio, log_event_text(line->text));
        } else if (auto* sent = std::get_if<SentPacket>(&item)) {
            if (auto text = sent_event_text(sent->packet)) emit(*radio, *text);
        }
    }

    // The pump holds the session until its queue closes: dropping the only sending end here
    // lets it end with the session.
    void session_ended() override {
        // Declared before the lock so that it is destroyed after it: the sending end is dropped
        // with the mutex already free.
        PumpQueue::Sender dropped;
        std::lock_guard lock(mutex_);
        std::swap(dropped, pump_);
    }

  private:
    std::weak_ptr<Radio> radio_;
    link::ConnectTarget target_;
    std::weak_ptr<Session> session_;
    std::mutex mutex_;
    PumpQueue::Sender pump_;
};

struct Started {
    runtime::JoinHandle<SessionEnd> task;
    std::shared_ptr<Session> session;
};

// Wires up a session, makes it current and starts its task. Writer, flags, clock and stop signal
// are set before it enters the slot, because from then on other tasks can reach it through
// connected_session or stop it through send_disconnect.
runtime::Task<Started> start_session(std::shared_ptr<Radio> radio, link::ConnectTarget target,
                                     link::LinkHandle link, link::StopFlag stop) {
    auto [pump_tx, pump_rx] = PumpQueue::create();
    auto forwarder = std::make_shared<Forwarder>(radio, target, std::move(pump_tx));
    auto session = std::make_shared<Session>();
    forwarder->attach(session);
    session->callback = forwarder;
    session->set_writer(link.writer);
    session->no_nodes = radio->no_nodes.load();
    session->connection = stop;
    session->clock = radio->env.clock;
    if (const auto* tcp = std::get_if<link::TcpTarget>(&target)) {
        std::lock_guard lock(session->host_mutex);
        session->tcp_host = tcp->host;
    }
    auto [wake_tx, wake_rx] = WakeQueue::create();
    session->arm_stop(wake_tx);
    {
        // Stored before the task starts, so that "ready" always finds this session current.
        std::optional<ActiveConnection> replaced;
        // The replaced connection is declared before the guard and so outlives it: an old session
        // is let go only after slot_lock is released.
        auto guard = co_await radio->slot_lock.lock();
        replaced = std::exchange(radio->slot, ActiveConnection{target, session, stop});
    }
    if (radio->env.start_pump) radio->env.start_pump(session, std::move(pump_rx));
    auto task = runtime::spawn(
        radio->env.executor,
        config_session_task(session, std::move(link), std::move(wake_tx), std::move(wake_rx),
                            SessionTaskEnv{*radio->env.clock, radio->env.timing}),
        "session");
    co_return Started{std::move(task), std::move(session)};
}

// The end-of-connection step: only the connection `stop` names is cleared.
runtime::Task<void> end_connection(std::shared_ptr<Radio> radio, link::ConnectTarget target,
                                   link::StopFlag stop, std::optional<std::string> reason) {
    // The channel may already hold a session of a newer connection, which must stay; comparing the
    // stop flags tells the two apart.
    const auto on_channel = radio->state.borrow();
    if (!on_channel || on_channel->connection == stop) radio->state.send(nullptr);
    if (radio->env.close_history) radio->env.close_history();
    std::optional<ActiveConnection> ended;
    std::optional<link::ConnectTarget> successor;
    {
        auto guard = co_await radio->slot_lock.lock();
        if (radio->slot && radio->slot->stop == stop)
            std::swap(ended, radio->slot);
        else if (radio->slot)
            successor = radio->slot->target;
    }
    ended.reset();
    if (const std::string* port = serial_port(target)) {
        // A newer connection to the same port keeps it.
        const bool port_taken =
            successor && serial_port(*successor) && *serial_port(*successor) == *port;
        if (!port_taken) release_port(*radio, *port);
    }
    emit_status(*radio, RadioPhase::disconnected, target, std::move(reason));
}

runtime::Task<SessionEnd> session_outcome(runtime::JoinHandle<SessionEnd>& task) {
    auto joined = co_await task.join();
    // A task that broke off counts as a loss, with its error as the reason and no finished
    // configuration, so the supervisor tries to reconnect.
    if (!joined) co_return SessionEnd{joined.message(), false};
    co_return std::move(*joined);
}

// "{cause}. {more}", without a second full stop when the cause has one.
std::string then_sentence(std::string cause, std::string_view more) {
    if (!cause.empty() && cause.back() != '.' && cause.back() != '!' && cause.back() != '?')
        cause += '.';
    if (!cause.empty()) cause += ' ';
    cause += more;
    return cause;
}

// One reconnect window: from a loss until a reopened session finishes configuring.
struct ReconnectWindow {
    std::string first_cause;
    runtime::TimePoint deadline;
    // Sessions of the window the radio ended before it had sent all its settings.
    std::size_t unfinished = 0;

    // Why the connection ends when the window closes without the radio.
    std::string end_text() const {
        // A single early end still reports the first cause. If the first session and two reopened
        // ones all end before configuring, none of them for silence, unfinished is 3 and the text
        // says 3 times instead.
        if (unfinished < 2) return then_sentence(first_cause, kStoppedTryingText);
        return then_sentence("The radio closed the connection " + std::to_string(unfinished) +
                                 " times before it finished sending its settings",
                             kStoppedTryingText);
    }
};

// Goes round once per session: wait for its end, open a link within the window, start the next
// session on it. Each way out goes through end_connection, so the slot, the port and the state
// channel are given up there.
runtime::Task<void> reconnect_supervisor(std::shared_ptr<Radio> radio, link::ConnectTarget target,
                                         runtime::JoinHandle<SessionEnd> task,
                                         link::StopFlag stop) {
    SupervisorCount counted;
    runtime::Clock& clock = *radio->env.clock;
    const SessionTiming& t = radio->env.timing;
    // Reopened sessions that end before their configuration is finished stay in the window of
    // the first loss; only a finished configuration closes it.
    std::optional<ReconnectWindow> window;
    for (;;) {
        SessionEnd end = co_await session_outcome(task);
        if (stop->load() || !end.reason) {
            co_await end_connection(radio, target, stop, std::nullopt);
            co_return;
        }
        radio_log.info("connection lost: {}", *end.reason);
        // A session that had configured closes the old window, so its loss gets a full new one and
        // the interface is told again. Ends before that point keep the old deadline, so a radio
        // that keeps hanging up during setup can't extend it.
        if (end.configured) window.reset();
        if (!window) {
            window = ReconnectWindow{*end.reason, clock.now() + t.reconnect_window};
            emit_status(*radio, RadioPhase::connecting, target, std::string(kReconnectingText));
        }
        // A radio that stays silent hasn't hung up.
        if (!end.configured && *end.reason != kSilentRadioText) ++window->unfinished;
        std::optional<link::LinkHandle> link;
        // The pause comes before each attempt, the first as well. The deadline is tested before
        // the pause, so with one second left and a pause of two, one more attempt is made.
        while (clock.now() < window->deadline && !stop->load()) {
            co_await runtime::sleep_for(clock, t.reconnect_pause);
            auto opening = radio->env.open_link(target);
            auto opened = co_await std::move(opening);
            if (opened) {
                link.emplace(std::move(*opened));
                break;
            }
            radio_log.debug("reopening the link failed: {}", opened.message());
        }
        if (!link || stop->load()) {
            // The stop came while the link was opening. No session will take this link over, so
            // its own stop flag is set to end it.
            if (link) link->stop->store(true);
            link.reset();
            // A stop ends the connection with the loss that opened the window.
            std::string why = window->first_cause;
            if (!stop->load()) why = window->end_text();
            co_await end_connection(radio, target, stop, std::move(why));
            co_return;
        }
        auto started = co_await start_session(radio, target, std::move(*link), stop);
        task = std::move(started.task);
        if (stop->load()) {
            // A stop that came while the new session was being stored reached the old one.
            stop_session(*started.session);
            started.session.reset();
            (void)co_await session_outcome(task);
            co_await end_connection(radio, target, stop, window->first_cause);
            co_return;
        }
    }
}

}  // namespace

Radio::Radio(RadioEnv e) : env(std::move(e)), state(SessionWatch::create(nullptr).first) {}

std::size_t live_supervisors() {
    return g_live_supervisors.load();
}

// After a loss the channel keeps the old session until a reopened one is ready or the connection
// ends, so a session found there may have no link; the caller then gets null.
std::shared_ptr<Session> live_session(const SessionWatch::Receiver& watch) {
    auto session = watch.borrow();
    if (session && !session_link_up(*session)) return nullptr;
    return session;
}

runtime::Task<Result<std::shared_ptr<Session>>> connected_session(std::shared_ptr<Radio> radio) {
    auto guard = co_await radio->slot_lock.lock();
    if (!radio->slot) co_return fail(std::string(kNoRadioText));
    co_return radio->slot->session;
}

runtime::Task<std::optional<link::ConnectTarget>> current_target(std::shared_ptr<Radio> radio) {
    auto guard = co_await radio->slot_lock.lock();
    if (!radio->slot) co_return std::nullopt;
    co_return radio->slot->target;
}

runtime::Task<std::optional<std::string>> connected_serial_port(std::shared_ptr<Radio> radio) {
    auto target = co_await current_target(radio);
    if (!target) co_return std::nullopt;
    const std::string* port = serial_port(*target);
    if (!port) co_return std::nullopt;
    co_return *port;
}

runtime::Task<void> send_disconnect(std::shared_ptr<Radio> radio) {
    std::shared_ptr<Session> ending;
    {
        auto guard = co_await radio->slot_lock.lock();
        if (radio->slot) {
            // Set under slot_lock, the lock start_session stores a session under: either the
            // session found here is the newest one, or the supervisor sees the flag once it has
            // stored the next.
            radio->slot->stop->store(true);
            ending = radio->slot->session;
            say_goodbye(*ending);
        }
    }
    // The session ends only once its link has taken what was queued (a serial link drops what
    // it takes after the end): a last request, such as a factory reset, and the goodbye. It
    // ends as well when this step is cancelled during its pause.
    struct StopAtEnd {
        std::shared_ptr<Session> session;
        ~StopAtEnd() {
            if (session) session->fire_stop();
        }
    } stop_at_end{ending};
    // After the pause, the wait for the goodbye is bounded by disconnect_drain, so a link that
    // takes nothing more can't hold this up; the session is stopped when that limit passes too.
    runtime::Clock& clock = *radio->env.clock;
    const SessionTiming& timing = radio->env.timing;
    co_await runtime::sleep_for(clock, timing.disconnect_pause);
    if (!ending) co_return;
    (void)co_await runtime::with_deadline(clock, timing.disconnect_drain, ending->goodbye_taken());
}

// Replaces whatever connection there is. The target is read first, so bad JSON leaves the current
// connection alone; then the old one is ended and joined, and the new link opened. A first opening
// that fails isn't retried, as the supervisor starts only after a success.
runtime::Task<Status> connect(std::shared_ptr<Radio> radio, nlohmann::json target_json) {
    VANTREL_CO_TRY_ASSIGN(target, link::connect_target_from_json(target_json));
    auto turn = co_await radio->connect_lock.lock();
    // Checked once the turn is held: end_radio sets ending before it queues for the same lock, so
    // a connect that waited behind it is refused and opens nothing after the wind-up.
    if (radio->ending) co_return fail(std::string(kEndingText));
    const std::string* port = serial_port(target);
    if (port) {
        if (auto d = discovery_of(*radio)) discovery::hold_port(*d, *port);
    }
    co_await send_disconnect(radio);
    // The previous connection is wound up before the next one opens, so its end can't touch
    // the new connection's slot or port.
    if (radio->supervisor) {
        auto previous = radio->supervisor.join();
        (void)co_await std::move(previous);
    }
    // Held again because the old connection's end_connection gives its port back, and that may be
    // this very port.
    if (port) {
        if (auto d = discovery_of(*radio)) discovery::hold_port(*d, *port);
    }
    {
        decltype(radio->remote_settings) emptied;
        auto guard = co_await radio->remote_lock.lock();
        std::swap(emptied, radio->remote_settings);
    }
    emit_status(*radio, RadioPhase::connecting, target);
    auto opening = radio->env.open_link(target);
    auto opened = co_await std::move(opening);
    // No session or supervisor exists yet, so the status and the port, which end_connection
    // otherwise sees to, are handled here.
    if (!opened) {
        emit_status(*radio, RadioPhase::disconnected, target, opened.message());
        if (port) release_port(*radio, *port);
        co_return std::move(opened).error();
    }
    link::StopFlag stop = link::make_stop_flag();
    auto started = co_await start_session(radio, target, std::move(*opened), stop);
    radio->supervisor = runtime::spawn(
        radio->env.executor, reconnect_supervisor(radio, target, std::move(started.task), stop),
        "reconnect supervisor");
    co_return Status();
}

// The port is read first, because the supervisor may empty the slot while send_disconnect is
// waiting.
runtime::Task<Status> disconnect(std::shared_ptr<Radio> radio) {
    auto port = co_await connected_serial_port(radio);
    co_await send_disconnect(radio);
    if (port) release_port(*radio, *port);
    co_return Status();
}

namespace {

runtime::Task<void> wind_up(std::shared_ptr<Radio> radio) {
    // Waits for a connect in progress, so that the connection it makes is ended as well.
    auto turn = co_await radio->connect_lock.lock();
    co_await send_disconnect(radio);
    if (radio->supervisor) {
        auto ended = radio->supervisor.join();
        (void)co_await std::move(ended);
    }
}

}  // namespace

runtime::Task<void> end_radio(std::shared_ptr<Radio> radio) {
    radio->ending = true;
    // The limit covers the whole wind-up, the wait for connect_lock included, so a stuck connect
    // can't keep the program from ending.
    auto limited =
        runtime::with_deadline(*radio->env.clock, radio->env.timing.end_limit, wind_up(radio));
    const bool ended = co_await std::move(limited);
    if (!ended) radio_log.warn("the radio connection didn't end in time; the program ends anyway");
}

runtime::Task<RadioInfo> build_radio_snapshot(std::shared_ptr<Radio> radio) {
    auto session = co_await connected_session(radio);
    if (!session) co_return RadioInfo{};
    auto copying = session_radio_info(*session);
    co_return co_await std::move(copying);
}

runtime::Task<Result<JsonText>> radio_snapshot(std::shared_ptr<Radio> radio) {
    auto picture = co_await build_radio_snapshot(radio);
    auto target = co_await current_target(radio);
    co_return radio_snapshot_text(picture, target);
}

void radio_set_no_nodes(Radio& radio, bool on) {
    // start_session copies the flag into each session it makes, so a change takes effect with the
    // next session, a reopened one included. Relaxed order is enough, as the flag announces no
    // other data.
    radio.no_nodes.store(on, std::memory_order_relaxed);
}

runtime::Task<Result<link::LinkHandle>> open_radio_link(link::ConnectTarget target,
                                                        link::LinkOptions options) {
    if (const auto* ble_target = std::get_if<link::BleTarget>(&target)) {
        auto connecting = ble::ble_connect(ble::shared_ble_env(), ble_target->id);
        co_return co_await std::move(connecting);
    }
    auto opening = link::open_link(std::move(target), std::move(options));
    co_return co_await std::move(opening);
}

RadioEnv system_radio_env(std::function<void(const std::string&)> emit,
                          std::function<std::shared_ptr<discovery::Discovery>()> discovery) {
    // The hooks left unset here, such as start_pump and learn_board, are optional: each is tested
    // before it is called. Executor, clock and open_link are used untested and must be set.
    RadioEnv env;
    env.executor = runtime::shared_runtime().executor();
    env.clock = runtime::shared_runtime().clock_ptr();
    env.open_link = [](link::ConnectTarget target) { return open_radio_link(std::move(target)); };
    env.emit = std::move(emit);
    env.discovery = std::move(discovery);
    return env;
}

}  // namespace vantrel::radio
