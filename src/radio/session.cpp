/*
 * Runs one radio connection from its first configuration request to its teardown. A helper
 * coroutine moves what the link delivers into a wake queue, and the session task takes one wake at
 * a time from it, sleeping no longer than its next timer. A decoded frame is broadcast first, then
 * handled by its variant, then merged into the picture and last handed to the callback. Other
 * tasks share the session through its locks: short mutexes for the writer, waiters and passkeys,
 * and an async lock for the picture. Settings written to the radio are numbered and put back over
 * older reports until the answer to a later request covers them.
 */
#include "radio/session.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <random>

#include "link/queue_to_radio.h"
#include "log/log.h"
#include "proto/from_radio.h"
#include "proto/ports.h"
#include "runtime/runtime.h"

namespace vantrel::radio {

namespace {

const log::Target session_log{"vantrel_zozi_lib::session"};
// Atomic because sessions and tasks may begin and end on different threads while the counts are
// read.
std::atomic<std::size_t> g_live_sessions{0};
std::atomic<std::size_t> g_live_tasks{0};

// Counts a task for as long as the object lives in its coroutine frame, so an early return or an
// exception still takes the count back down. A copy would decrement without having incremented,
// hence no copying.
struct TaskCount {
    TaskCount() { ++g_live_tasks; }
    ~TaskCount() { --g_live_tasks; }
    TaskCount(const TaskCount&) = delete;
    TaskCount& operator=(const TaskCount&) = delete;
};

// Writes from the session task go straight to the writer; a closed writer drops them.
void send_to_radio(Session& session, const proto::ToRadio& message) {
    // The session hands out a copy of the sender, so the writer's mutex is already released when
    // the message is encoded and sent. Messages sent this way are not reported to the callback as
    // sent packets.
    if (auto writer = session.writer()) writer.send(proto::encode_to_radio(message));
}

void send_want_config(Session& session, std::uint32_t nonce) {
    proto::ToRadio m;
    m.payload_variant.emplace<proto::ToRadio::want_config_id>(nonce);
    send_to_radio(session, m);
}

void send_heartbeat(Session& session) {
    proto::ToRadio m;
    m.payload_variant.emplace<proto::ToRadio::heartbeat>();
    send_to_radio(session, m);
}

// Reads the link's items into the task's wake queue until either side ends.
runtime::Task<void> link_reader(link::ItemQueue::Receiver items, WakeQueue::Sender wake) {
    // The end of the items travels through the same queue as the items, so the session task
    // handles what arrived earlier before it sees the end. A failed send means that nobody takes
    // wakes any more, and the item is dropped.
    for (;;) {
        auto item = co_await items.recv();
        if (!item) {
            wake.send(SessionWake{SessionWake::ItemsClosed{}});
            co_return;
        }
        if (!wake.send(SessionWake{std::move(*item)})) co_return;
    }
}

// The entry stays in the table after a delivery, so several packets answering one request all
// reach the same waiter. An answer without an entry is ignored here. The packet is cloned because
// the caller still needs it for the picture and the callback.
void deliver_to_waiter(Session& session, const proto::ZoziPacket& packet,
                       std::uint32_t request_id) {
    std::lock_guard lock(session.pending_mutex);
    auto it = session.pending.find(request_id);
    if (it != session.pending.end()) it->second.send(proto::clone_zozi_packet(packet));
}

void remember_passkey(Session& session, const proto::ZoziPacket& packet, const proto::Data& data,
                      runtime::TimePoint now) {
    auto admin = proto::decode_admin_message(data.payload);
    // An admin message without a passkey leaves the one stored for that node as it was; it doesn't
    // erase it.
    if (!admin.ok() || admin.value().session_passkey.empty()) return;
    std::lock_guard lock(session.passkeys_mutex);
    // Keyed by the sending node: a newer passkey replaces the older one together with its time of
    // receipt.
    session.passkeys[packet.from] = Passkey{admin.value().session_passkey, now};
}

// A write's settings in the picture: the sections and channels as the radio reports them, the
// owner as the own node's user.
void put_written(RadioInfo& picture, const std::vector<proto::AdminMessage>& messages) {
    // Filled only when the messages carry an owner. Before the radio has told its own number there
    // is no node to attach it to, so the owner is left out while the sections and channels are
    // still applied.
    std::optional<proto::User> owner;
    apply_written_settings(picture.config, picture.module_config, picture.channels, owner,
                           messages);
    if (!owner || !picture.my_info) return;
    // The own node may not be in the picture yet; the subscript then creates it, which is why its
    // number is set as well.
    proto::NodeInfo& own = picture.nodes[picture.my_info->my_node_num];
    own.num = picture.my_info->my_node_num;
    own.user = std::move(owner);
}

}  // namespace

Session::Session() {
    ++g_live_sessions;
}
Session::~Session() {
    --g_live_sessions;
}
std::size_t Session::live() {
    return g_live_sessions.load();
}
std::size_t live_session_tasks() {
    return g_live_tasks.load();
}

void Session::set_writer(link::WriterQueue::Sender writer) {
    std::lock_guard lock(writer_mutex_);
    writer_ = std::move(writer);
}
link::WriterQueue::Sender Session::writer() const {
    std::lock_guard lock(writer_mutex_);
    return writer_;
}
bool session_link_up(const Session& session) {
    return static_cast<bool>(session.writer());
}

void Session::drop_writer() {
    // Declared before the lock so that they are destroyed after it is released: letting go of the
    // last sender may wake the link's writer, and that shouldn't happen under the mutex.
    link::WriterQueue::Sender dropped, closing;
    std::lock_guard lock(writer_mutex_);
    std::swap(dropped, writer_);
    std::swap(closing, closing_);
}

bool Session::queue_goodbye(link::Bytes goodbye) {
    std::lock_guard lock(writer_mutex_);
    // Under one lock with the sending and the swap, so of two callers at the same moment one
    // queues its goodbye and the other gets false.
    if (goodbye_ || !writer_) return false;
    goodbye_ = true;
    writer_.send(std::move(goodbye));
    // `closing_` is still empty here, so the swap leaves `writer_` empty and keeps the sender for
    // `goodbye_taken` to wait on. Sends through `writer` find nothing from now on.
    std::swap(closing_, writer_);
    return true;
}

Status Session::queue(link::Bytes message, const link::SentPacketCallback& note) {
    std::lock_guard lock(writer_mutex_);
    // Tested before the writer, which is empty after a goodbye too: the caller then hears that the
    // radio is being disconnected rather than that the connection closed.
    if (goodbye_) return fail(std::string(kDisconnectingText));
    return link::queue_to_radio(writer_, note, std::move(message));
}

runtime::Task<void> Session::goodbye_taken() const {
    // A copy is taken under the lock and awaited outside it, since a mutex must not be held while
    // a coroutine is suspended. Without a queued goodbye, or after `drop_writer`, the copy is
    // empty and this returns at once.
    link::WriterQueue::Sender closing;
    {
        std::lock_guard lock(writer_mutex_);
        closing = closing_;
    }
    if (closing) co_await closing.drained();
}

void Session::arm_stop(WakeQueue::Sender wake) {
    std::lock_guard lock(stop_mutex_);
    stop_.emplace(std::move(wake));
}

bool Session::fire_stop() {
    // Taking the signal out under the lock makes it fire once: a second caller finds nothing and
    // returns false. If it was never armed, the stop flag stays unset as well.
    std::optional<WakeQueue::Sender> signal;
    {
        std::lock_guard lock(stop_mutex_);
        std::swap(signal, stop_);
    }
    if (!signal) return false;
    // Set before the wake is sent, so the task sees it at the top of its next round. With fifty
    // frames queued ahead of the stop, it ends after the one in hand instead of working through
    // them all.
    stop_flag_.store(true);
    signal->send(SessionWake{SessionWake::Stop{}});
    return true;
}

runtime::Task<RadioInfo> session_radio_info(std::shared_ptr<Session> session) {
    auto guard = co_await session->picture_lock.lock();
    // The copy is made while the guard is still held. The session is passed as a shared pointer by
    // value, so it outlives any wait for the lock.
    co_return session->picture;
}

runtime::Task<std::optional<std::uint32_t>> session_own_node_num(std::shared_ptr<Session> session) {
    auto guard = co_await session->picture_lock.lock();
    if (!session->picture.my_info) co_return std::nullopt;
    co_return session->picture.my_info->my_node_num;
}

runtime::Task<Result<std::uint32_t>> require_own_node_num(std::shared_ptr<Session> session) {
    auto asking = session_own_node_num(std::move(session));
    const std::optional<std::uint32_t> own = co_await std::move(asking);
    if (!own) co_return fail("The radio hasn't finished connecting");
    co_return *own;
}

std::optional<std::string> connected_host(Session& session) {
    std::lock_guard lock(session.host_mutex);
    return session.tcp_host;
}

Status session_queue_to_radio(Session& session, link::Bytes message) {
    // Queued under the writer's lock, so that nothing follows a goodbye; the packet is reported
    // once the lock is released.
    std::optional<proto::ZoziPacket> sent;
    const link::SentPacketCallback note = [&](const proto::ZoziPacket& p) {
        sent.emplace(proto::clone_zozi_packet(p));
    };
    Status queued = session.queue(std::move(message), note);
    // A refused message is not reported, even if `note` had already run for its packet. Calling
    // the callback here, outside the writer's mutex, lets it use the writer without deadlock.
    if (queued && sent && session.callback) session.callback->item(SentPacket{std::move(*sent)});
    return queued;
}

std::uint32_t new_nonce(const Session& session) {
    if (session.no_nodes) return kNoNodesNonce;
    // One generator per thread, so that no lock is needed around it.
    thread_local std::mt19937 rng{std::random_device{}()};
    // A draw of 5 becomes 0x80000005. 69420 lies below bit 31, so a random nonce can't be mistaken
    // for the no-nodes one.
    return static_cast<std::uint32_t>(rng()) | 0x80000000u;
}

std::string log_record_line(const proto::LogRecord& record) {
    return record.source + " | " + record.message;
}

namespace {

// How a step ends the session: with no reason after a stop, else with the reason text.
struct Ending {
    std::optional<std::string> reason;
};

// One session task's state and its steps; `config_session_task` runs them in one loop.
class SessionRun {
  public:
    using F = proto::FromRadio;

    SessionRun(std::shared_ptr<Session> session, SessionTaskEnv env)
        : session_(std::move(session)),
          callback_(session_->callback),
          clock_(env.clock),
          t_(env.timing) {}

    // The first configuration request; the heartbeat's first tick completes at once and sends
    // nothing, the check's runs at once.
    void start() {
        ask_for_configuration();
        hand(RadioPhase::configuring);
        next_heartbeat_ = clock_.now() + t_.heartbeat_period;
        next_check_ = clock_.now();
    }

    void beat_if_due(runtime::TimePoint now) {
        if (now < next_heartbeat_) return;
        while (next_heartbeat_ <= now) next_heartbeat_ += t_.heartbeat_period;
        send_heartbeat(*session_);
    }

    // The once-a-second check of an unfinished configuration: the one resend, then giving up
    // on a radio that has sent nothing decodable.
    runtime::Task<std::optional<Ending>> check_if_due(runtime::TimePoint now) {
        if (now < next_check_) co_return std::nullopt;
        while (next_check_ <= now) next_check_ += t_.check_period;
        bool complete;
        {
            // The guard's scope ends before the timing tests, so the picture isn't kept locked
            // while a request is sent.
            auto guard = co_await session_->picture_lock.lock();
            complete = session_->picture.complete;
        }
        // With the standard timing and a request sent at 0 s, the check at 10 s still returns here
        // and the one at 11 s resends.
        if (complete || now - sent_at_ <= t_.resend_after) co_return std::nullopt;
        if (!resent_) {
            resent_ = true;
            // The resend keeps the nonce and `sent_at_`, so either answer completes the
            // configuration and the limit for giving up counts from the first sending: with checks
            // each second, a silent radio is given up at 21 s. Once a frame has been decoded, the
            // task goes on waiting without a limit.
            send_want_config(*session_, nonce_);
        } else if (!frame_seen_ && now - sent_at_ > t_.give_up_after) {
            co_return Ending{std::string(kSilentRadioText)};
        }
        co_return std::nullopt;
    }

    runtime::TimePoint next_timer() const { return std::min(next_heartbeat_, next_check_); }

    // What woke the task: a stop, the end of the link, a console line or a frame.
    runtime::Task<std::optional<Ending>> on_wake(const SessionWake& wake) {
        const auto& w = wake.value;
        if (std::holds_alternative<SessionWake::Stop>(w)) co_return Ending{};
        if (std::holds_alternative<SessionWake::ItemsClosed>(w))
            co_return Ending{std::string(kConnectionClosedText)};
        const link::LinkItem& item = std::get<link::LinkItem>(w);
        // The link's own reason is passed on if it gave one; otherwise the general text stands in,
        // so that an ending without a reason still means a stop.
        if (const auto* closed = item.as_closed())
            co_return Ending{closed->reason ? *closed->reason : std::string(kConnectionClosedText)};
        if (const auto* line = item.as_line()) {
            session_->log_lines.send(line->text);
            hand(LogLine{line->text});
            co_return std::nullopt;
        }
        co_await on_frame(item.as_frame()->payload);
        co_return std::nullopt;
    }

    // Everything the ended session still holds open is let go.
    void tear_down(link::LinkHandle& link) {
        link.stop->store(true);
        {
            // Outlives the lock below, so the waiters' senders are destroyed after the mutex is
            // free. Dropping them lets go of requests still waiting for an answer.
            std::unordered_map<std::uint32_t, WaiterQueue::Sender> closing;
            std::lock_guard lock(session_->pending_mutex);
            std::swap(closing, session_->pending);
        }
        if (callback_) callback_->session_ended();
        session_->from_radio.close();
        session_->log_lines.close();
        session_->drop_writer();
    }

    bool configured() const { return configured_; }

  private:
    void hand(RadioItem item) {
        if (callback_) callback_->item(std::move(item));
    }

    void ask_for_configuration() {
        nonce_ = new_nonce(*session_);
        // Noted before the request goes out. A write added between the two steps then counts as
        // later than the request and is kept; in the other order it could be taken as confirmed by
        // an answer that doesn't contain it.
        session_->unconfirmed.asked(nonce_);
        send_want_config(*session_, nonce_);
        sent_at_ = clock_.now();
        resent_ = false;
    }

    // One frame: the broadcast and the steps by variant, then the picture, then the callback.
    runtime::Task<void> on_frame(const link::Bytes& bytes) {
        // Runs to its end before the picture is touched, so after a reboot message the new nonce
        // is already in place when a completion is compared with it.
        auto message = before_picture(bytes);
        if (!message) co_return;
        const bool became_complete = co_await apply_to_picture(*message);
        hand(std::move(*message));
        if (became_complete) hand(RadioPhase::ready);
    }

    // The decoded message, once broadcast; nothing when it doesn't decode or has no payload.
    std::optional<F> before_picture(const link::Bytes& bytes) {
        auto decoded = proto::decode_from_radio(bytes);
        if (!decoded.ok()) {
            hand(LogLine{"[vantrel] undecodable message (" + std::to_string(bytes.size()) +
                         " bytes)"});
            return std::nullopt;
        }
        F message = std::move(decoded).value();
        // Set even for a message without a payload: decoding alone shows that the radio is
        // talking, which is what the give-up check asks.
        frame_seen_ = true;
        // Broadcast as a clone, because the original goes on to the picture and is then moved into
        // the callback. Index 0 below is the empty payload, which goes no further than the
        // broadcast.
        session_->from_radio.send(proto::clone_from_radio(message));
        if (message.payload_variant.index() == 0) return std::nullopt;
        by_variant(message);
        return message;
    }

    // A reboot asks again; a log record is a log line; an admin packet may carry a passkey and
    // an answer reaches its waiter.
    void by_variant(const F& message) {
        const auto& v = message.payload_variant;
        if (v.index() == F::rebooted) {
            ask_for_configuration();
        } else if (v.index() == F::log_record) {
            std::string line = log_record_line(std::get<F::log_record>(v));
            session_->log_lines.send(line);
            hand(LogLine{std::move(line)});
        } else if (v.index() == F::packet) {
            const auto& packet = std::get<F::packet>(v);
            if (const auto* data = std::get_if<proto::Data>(&packet.payload_variant)) {
                if (data->portnum == proto::port_number(proto::PortNum::ADMIN_APP))
                    remember_passkey(*session_, packet, *data, clock_.now());
                // A request id of 0 means that the packet answers nothing, so the table isn't
                // searched.
                if (data->request_id != 0) deliver_to_waiter(*session_, packet, data->request_id);
            }
        }
    }

    // Whether the message finished the configuration; a completion for an earlier request
    // (before a reboot) is not applied.
    runtime::Task<bool> apply_to_picture(const F& message) {
        const auto& v = message.payload_variant;
        if (v.index() == F::config_complete_id) {
            session_->unconfirmed.answered(std::get<F::config_complete_id>(v));
            // A completion for another nonce is still settled with the unconfirmed writes and
            // still reaches the callback; it just can't mark this configuration as complete.
            if (std::get<F::config_complete_id>(v) != nonce_) co_return false;
        }
        bool became_complete;
        {
            auto guard = co_await session_->picture_lock.lock();
            const bool was_complete = session_->picture.complete;
            // The radio's report goes in first and the unconfirmed writes over it, both under one
            // hold of the lock, so no reader sees the older settings in between.
            discovery::radio_info_apply(session_->picture, message);
            if (v.index() == F::config || v.index() == F::moduleConfig || v.index() == F::channel ||
                v.index() == F::node_info)
                session_->unconfirmed.reapply(session_->picture);
            // True just for the message that turns the picture complete, so `ready` isn't
            // announced again by later messages.
            became_complete = !was_complete && session_->picture.complete;
        }
        // Stays true once set, even if the radio reboots later, because the session's end reports
        // whether a configuration was ever finished.
        configured_ = configured_ || became_complete;
        co_return became_complete;
    }

    std::shared_ptr<Session> session_;
    const std::shared_ptr<ItemSink> callback_;
    runtime::Clock& clock_;
    const SessionTiming t_;
    std::uint32_t nonce_ = 0;
    runtime::TimePoint sent_at_{};
    bool resent_ = false;
    bool frame_seen_ = false;
    bool configured_ = false;
    runtime::TimePoint next_heartbeat_{};
    runtime::TimePoint next_check_{};
};

}  // namespace

runtime::Task<SessionEnd> config_session_task(std::shared_ptr<Session> session,
                                              link::LinkHandle link, WakeQueue::Sender wake,
                                              WakeQueue::Receiver wakes, SessionTaskEnv env) {
    TaskCount counted;
    // Only the item queue is moved out of `link`; its stop flag is still needed for the teardown.
    auto reader =
        runtime::spawn(co_await boost::asio::this_coro::executor,
                       link_reader(std::move(link.items), std::move(wake)), "link reader");
    SessionRun run(session, env);
    run.start();
    Ending ending;
    for (;;) {
        // Read on every round, before any timer or wake, so a stop takes precedence over whatever
        // is still queued.
        if (session->stop_requested()) break;
        const runtime::TimePoint now = env.clock.now();
        run.beat_if_due(now);
        std::optional<Ending> checked = co_await run.check_if_due(now);
        if (checked) {
            ending = std::move(*checked);
            break;
        }
        auto waited = co_await wakes.recv_until(env.clock, run.next_timer());
        // A timer came due: the next round's heartbeat and check calls see which one it was.
        if (waited.status == runtime::RecvStatus::timed_out) continue;
        if (waited.status == runtime::RecvStatus::closed) {
            ending = Ending{std::string(kConnectionClosedText)};
            break;
        }
        std::optional<Ending> woken = co_await run.on_wake(*waited.item);
        if (woken) {
            ending = std::move(*woken);
            break;
        }
    }
    run.tear_down(link);
    // The reader may still be waiting for a link item, so it is ended explicitly rather than left
    // to notice the closed link.
    reader.abort();
    co_return SessionEnd{std::move(ending.reason), run.configured()};
}

void UnconfirmedWrites::add(std::vector<proto::AdminMessage> messages, RadioInfo& picture) {
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and are not reused, so 0 can stand for "before every write".
    writes_.push_back(Write{++count_, std::move(messages)});
    // At the 33rd write the oldest is forgotten. Its settings stay in the picture but are no
    // longer put back over a report.
    if (writes_.size() > kMaxKept) writes_.erase(writes_.begin());
    put_written(picture, writes_.back().messages);
}

void UnconfirmedWrites::asked(std::uint32_t nonce) {
    std::lock_guard lock(mutex_);
    // The no-nodes nonce is the same for every request, so asking again replaces the earlier entry
    // and takes the current count: one nonce has at most one entry.
    std::erase_if(asked_, [&](const Asked& a) { return a.nonce == nonce; });
    asked_.push_back(Asked{nonce, count_});
    if (asked_.size() > kMaxKept) asked_.erase(asked_.begin());
}

void UnconfirmedWrites::answered(std::uint32_t nonce) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(asked_.begin(), asked_.end(),
                                 [&](const Asked& a) { return a.nonce == nonce; });
    // A completion that matches no open request confirms nothing.
    if (it == asked_.end()) return;
    // Copied before the erase below, which invalidates the iterator.
    const std::uint64_t before = it->writes_before;
    // A radio answers in order: the requests before this one are answered or gone too.
    asked_.erase(asked_.begin(), it + 1);
    // With writes 1 and 2 made, then a request, then write 3, the request recorded 2: its
    // completion drops writes 1 and 2 and keeps 3.
    std::erase_if(writes_, [&](const Write& w) { return w.number <= before; });
}

void UnconfirmedWrites::reapply(RadioInfo& picture) const {
    std::lock_guard lock(mutex_);
    // What arrives is the answer to the oldest request still open: the writes after it went out
    // are put back; those before it are in that answer, as the radio took them.
    const std::uint64_t answered_after = asked_.empty() ? 0 : asked_.front().writes_before;
    for (const Write& write : writes_)
        if (write.number > answered_after) put_written(picture, write.messages);
}

}  // namespace vantrel::radio
