#include "radio/session.h"

#include <boost/asio/this_coro.hpp>

#include <random>

#include "link/queue_to_radio.h"
#include "log/log.h"
#include "proto/from_radio.h"
#include "proto/ports.h"
#include "runtime/runtime.h"

namespace vantrel::radio {

namespace {

const log::Target session_log{"vantrel_zozi_lib::session"};
std::atomic<std::size_t> g_live_sessions{0};
std::atomic<std::size_t> g_live_tasks{0};

struct TaskCount {
    TaskCount() { ++g_live_tasks; }
    ~TaskCount() { --g_live_tasks; }
    TaskCount(const TaskCount&) = delete;
    TaskCount& operator=(const TaskCount&) = delete;
};

// Writes from the session task go straight to the writer; a closed writer drops them.
void send_to_radio(Session& session, const proto::ToRadio& message) {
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
    for (;;) {
        auto item = co_await items.recv();
        if (!item) {
            wake.send(SessionWake{SessionWake::ItemsClosed{}});
            co_return;
        }
        if (!wake.send(SessionWake{std::move(*item)})) co_return;
    }
}

void deliver_to_waiter(Session& session, const proto::ZoziPacket& packet, std::uint32_t request_id) {
    std::lock_guard lock(session.pending_mutex);
    auto it = session.pending.find(request_id);
    if (it != session.pending.end()) it->second.send(proto::clone_zozi_packet(packet));
}

void remember_passkey(Session& session, const proto::ZoziPacket& packet, const proto::Data& data,
                      runtime::TimePoint now) {
    auto admin = proto::decode_admin_message(data.payload);
    if (!admin.ok() || admin.value().session_passkey.empty()) return;
    std::lock_guard lock(session.passkeys_mutex);
    session.passkeys[packet.from] = Passkey{admin.value().session_passkey, now};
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
bool session_link_up(const Session& session) { return static_cast<bool>(session.writer()); }

void Session::drop_writer() {
    link::WriterQueue::Sender dropped;
    std::lock_guard lock(writer_mutex_);
    std::swap(dropped, writer_);
}

void Session::arm_stop(WakeQueue::Sender wake) {
    std::lock_guard lock(stop_mutex_);
    stop_.emplace(std::move(wake));
}

bool Session::fire_stop() {
    std::optional<WakeQueue::Sender> signal;
    {
        std::lock_guard lock(stop_mutex_);
        std::swap(signal, stop_);
    }
    if (!signal) return false;
    stop_flag_.store(true);
    signal->send(SessionWake{SessionWake::Stop{}});
    return true;
}

runtime::Task<RadioInfo> session_radio_info(std::shared_ptr<Session> session) {
    auto guard = co_await session->picture_lock.lock();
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
    const std::shared_ptr<ItemSink> callback = session.callback;
    const link::SentPacketCallback on_sent = [&](const proto::ZoziPacket& p) {
        if (callback) callback->item(SentPacket{proto::clone_zozi_packet(p)});
    };
    return link::queue_to_radio(session.writer(), on_sent, std::move(message));
}

std::uint32_t new_nonce(const Session& session) {
    if (session.no_nodes) return kNoNodesNonce;
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<std::uint32_t>(rng()) | 0x80000000u;
}

std::string log_record_line(const proto::LogRecord& record) {
    return record.source + " | " + record.message;
}

runtime::Task<std::optional<std::string>> config_session_task(std::shared_ptr<Session> session,
                                                              link::LinkHandle link,
                                                              WakeQueue::Sender wake,
                                                              WakeQueue::Receiver wakes,
                                                              SessionTaskEnv env) {
    TaskCount counted;
    using F = proto::FromRadio;
    runtime::Clock& clock = env.clock;
    const SessionTiming& t = env.timing;
    const std::shared_ptr<ItemSink> callback = session->callback;
    auto hand = [&](RadioItem item) {
        if (callback) callback->item(std::move(item));
    };

    auto reader = runtime::spawn(co_await boost::asio::this_coro::executor,
                                 link_reader(std::move(link.items), std::move(wake)), "link reader");

    std::uint32_t nonce = new_nonce(*session);
    send_want_config(*session, nonce);
    hand(RadioPhase::configuring);
    runtime::TimePoint sent_at = clock.now();
    bool resent = false;
    bool frame_seen = false;
    // The heartbeat's first tick completes at once and sends nothing; the check's runs at once.
    runtime::TimePoint next_heartbeat = clock.now() + t.heartbeat_period;
    runtime::TimePoint next_check = clock.now();

    std::optional<std::string> reason;
    // The steps of one frame before the picture: the broadcast, then by variant the new
    // request, the log line, the passkey and the waiter. Nothing further when it gives none.
    auto before_picture = [&](const link::Bytes& bytes) -> std::optional<F> {
        auto decoded = proto::decode_from_radio(bytes);
        if (!decoded.ok()) {
            hand(LogLine{"[vantrel] undecodable message (" + std::to_string(bytes.size()) +
                         " bytes)"});
            return std::nullopt;
        }
        F message = std::move(decoded).value();
        frame_seen = true;
        session->from_radio.send(proto::clone_from_radio(message));
        const auto& v = message.payload_variant;
        if (v.index() == 0) return std::nullopt;
        if (v.index() == F::rebooted) {
            nonce = new_nonce(*session);
            sent_at = clock.now();
            resent = false;
            send_want_config(*session, nonce);
        } else if (v.index() == F::log_record) {
            std::string line = log_record_line(std::get<F::log_record>(v));
            session->log_lines.send(line);
            hand(LogLine{std::move(line)});
        } else if (v.index() == F::packet) {
            const auto& packet = std::get<F::packet>(v);
            if (const auto* data = std::get_if<proto::Data>(&packet.payload_variant)) {
                if (data->portnum == proto::port_number(proto::PortNum::ADMIN_APP)) remember_passkey(*session, packet, *data, clock.now());
                if (data->request_id != 0) deliver_to_waiter(*session, packet, data->request_id);
            }
        }
        return message;
    };

    for (;;) {
        if (session->stop_requested()) break;
        const runtime::TimePoint now = clock.now();
        if (now >= next_heartbeat) {
            while (next_heartbeat <= now) next_heartbeat += t.heartbeat_period;
            send_heartbeat(*session);
        }
        if (now >= next_check) {
            while (next_check <= now) next_check += t.check_period;
            bool complete;
            {
                auto guard = co_await session->picture_lock.lock();
                complete = session->picture.complete;
            }
            if (!complete && now - sent_at > t.resend_after) {
                if (!resent) {
                    resent = true;
                    send_want_config(*session, nonce);
                } else if (!frame_seen && now - sent_at > t.give_up_after) {
                    reason = std::string(kSilentRadioText);
                    break;
                }
            }
        }
        auto waited = co_await wakes.recv_until(clock, std::min(next_heartbeat, next_check));
        if (waited.status == runtime::RecvStatus::timed_out) continue;
        if (waited.status == runtime::RecvStatus::closed) {
            reason = std::string(kConnectionClosedText);
            break;
        }
        auto& w = waited.item->value;
        if (std::holds_alternative<SessionWake::Stop>(w)) break;
        if (std::holds_alternative<SessionWake::ItemsClosed>(w)) {
            reason = std::string(kConnectionClosedText);
            break;
        }
        const link::LinkItem& item = std::get<link::LinkItem>(w);
        if (const auto* closed = item.as_closed()) {
            reason = closed->reason ? *closed->reason : std::string(kConnectionClosedText);
            break;
        }
        if (const auto* line = item.as_line()) {
            session->log_lines.send(line->text);
            hand(LogLine{line->text});
            continue;
        }
        auto message = before_picture(item.as_frame()->payload);
        if (!message) continue;
        bool became_complete = false;
        {
            auto guard = co_await session->picture_lock.lock();
            const auto& v = message->payload_variant;
            const bool stale_complete =
                v.index() == F::config_complete_id && std::get<F::config_complete_id>(v) != nonce;
            if (!stale_complete) {
                const bool was_complete = session->picture.complete;
                discovery::radio_info_apply(session->picture, *message);
                became_complete = !was_complete && session->picture.complete;
            }
        }
        hand(std::move(*message));
        if (became_complete) hand(RadioPhase::ready);
    }

    link.stop->store(true);
    {
        std::unordered_map<std::uint32_t, WaiterQueue::Sender> closing;
        std::lock_guard lock(session->pending_mutex);
        std::swap(closing, session->pending);
    }
    if (callback) callback->session_ended();
    session->from_radio.close();
    session->log_lines.close();
    session->drop_writer();
    reader.abort();
    co_return reason;
}

}  // namespace vantrel::radio
