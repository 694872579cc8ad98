// One connection's session: the link writer, the item callback, the two broadcasts, the radio
// picture, the pending-request table, the admin passkeys and the stop signal; and the session
// task that runs the configuration exchange, the heartbeat and the once-a-second check and
// turns what the link delivers into all of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "link/link_item.h"
#include "link/queue_to_radio.h"
#include "proto/codec.h"
#include "proto/ports.h"
#include "radio/radio_event.h"
#include "radio/radio_info.h"
#include "radio/remote_settings.h"
#include "radio/session_timing.h"
#include "runtime/async_lock.h"
#include "runtime/broadcast.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "util/result.h"

namespace vantrel::radio {

inline constexpr std::size_t kFromRadioCapacity = 256;
inline constexpr std::size_t kLogLineCapacity = 1024;
// The configuration request's nonce with which the radio sends its configuration without its
// node database; every other nonce has bit 31 set, so it never equals this one.
inline constexpr std::uint32_t kNoNodesNonce = 69420;

// What the item callback receives.
struct LogLine {
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};
struct SentPacket {
    proto::ZoziPacket packet;
    friend bool operator==(const SentPacket&, const SentPacket&) = default;
};
using RadioItem = std::variant<proto::FromRadio, RadioPhase, LogLine, SentPacket>;

// The item callback. It runs inside the task that calls it and never waits.
class ItemSink {
  public:
    virtual ~ItemSink() = default;
    virtual void item(RadioItem item) = 0;
    // The session task has ended: drop whatever keeps the connection's consumers alive.
    virtual void session_ended() = 0;
};

// What wakes the session task: a link item, the end of the link's queue, or a stop request.
struct SessionWake {
    struct Stop {};
    struct ItemsClosed {};
    std::variant<link::LinkItem, Stop, ItemsClosed> value;
};
using WakeQueue = runtime::UnboundedQueue<SessionWake>;

using WaiterQueue = runtime::UnboundedQueue<proto::ZoziPacket>;

struct Passkey {
    link::Bytes key;
    runtime::TimePoint received;
};

// Settings written to the connected radio that no configuration answer asked for after them
// has confirmed yet. They are in the picture from the write's commit on, and put back on top of
// every section the radio reports until then, so that the answer to an earlier request, still
// arriving, can't take the picture back to before the write, and a write the radio never
// answers a refresh for still holds.
class UnconfirmedWrites {
  public:
    // A write whose commit went to the radio; its settings are put into `picture` (under the
    // picture's lock, which the caller holds).
    void add(std::vector<proto::AdminMessage> messages, RadioInfo& picture);
    // A configuration request going out with `nonce`: its completion confirms what came before.
    void asked(std::uint32_t nonce);
    // A completion with `nonce` arrived: the writes before that request are confirmed.
    void answered(std::uint32_t nonce);
    // After the radio reported a section: the writes made after the request it is answering
    // (the oldest one open) went out are put back into the picture.
    void reapply(RadioInfo& picture) const;

  private:
    struct Write {
        std::uint64_t number;
        std::vector<proto::AdminMessage> messages;
    };
    static constexpr std::size_t kMaxKept = 32;
    mutable std::mutex mutex_;
    std::uint64_t count_ = 0;
    std::vector<Write> writes_;  // oldest first, at most kMaxKept
    struct Asked {
        std::uint32_t nonce;
        std::uint64_t writes_before;
    };
    std::vector<Asked> asked_;  // the requests not answered yet, oldest first, at most kMaxKept
};

inline constexpr std::string_view kDisconnectingText =
    "The radio is being disconnected, so this wasn't sent";

struct Session {
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::shared_ptr<ItemSink> callback;
    runtime::Broadcast<proto::FromRadio>::Sender from_radio =
        runtime::Broadcast<proto::FromRadio>::create(kFromRadioCapacity);
    runtime::Broadcast<std::string>::Sender log_lines =
        runtime::Broadcast<std::string>::create(kLogLineCapacity);

    runtime::AsyncLock picture_lock;
    // Under picture_lock; written by the session task, and by a settings write at its commit.
    RadioInfo picture;
    UnconfirmedWrites unconfirmed;

    // Held from reading the settings a write builds on through its transaction (begin edit to
    // commit, and the picture updated), so that writes from the pipe, the command box, scripts
    // and the settings screen reach the radio one at a time, each built on the one before.
    runtime::AsyncLock settings_write_lock;

    // Remote nodes' settings as this connection last read them, with the writes each
    // acknowledged since: what every write to a remote node is built from.
    RemoteKnowledge remote;

    std::mutex pending_mutex;
    std::unordered_map<std::uint32_t, WaiterQueue::Sender> pending;

    std::mutex passkeys_mutex;
    std::map<std::uint32_t, Passkey> passkeys;

    // The request rate-limit table: port to the time of the last request allowed on it.
    std::mutex rate_mutex;
    std::unordered_map<std::uint32_t, runtime::TimePoint> rate_limits;
    // The clock of the session's requests, the one its task runs on.
    std::shared_ptr<runtime::Clock> clock;

    std::mutex host_mutex;
    std::optional<std::string> tcp_host;

    bool no_nodes = false;
    // The connection this session belongs to: the stop flag that `connect` made for it and
    // every reconnect keeps.
    link::StopFlag connection;

    // --- the link writer, dropped when the session ends so the link's writer can end too ---
    void set_writer(link::WriterQueue::Sender writer);
    // None once the writer has gone or the goodbye was queued.
    link::WriterQueue::Sender writer() const;
    void drop_writer();
    // Queues `goodbye` as the last message of the link: from then on nothing else is taken
    // (`writer` is none) and `session_queue_to_radio` refuses with a sentence. False when the
    // writer had already gone or the goodbye was queued before.
    bool queue_goodbye(link::Bytes goodbye);
    // `link::queue_to_radio` on the writer, refused once the goodbye is queued (with
    // kDisconnectingText); `note` hears of a carried packet, under the writer's lock.
    Status queue(link::Bytes message, const link::SentPacketCallback& note);
    // Until the link has taken everything queued, the goodbye included (or has gone).
    runtime::Task<void> goodbye_taken() const;

    // --- the stop signal: armed once, fired at most once ---
    void arm_stop(WakeQueue::Sender wake);
    // Fires the signal if it is still armed; whether it was.
    bool fire_stop();
    bool stop_requested() const { return stop_flag_.load(); }

    // Sessions alive in this process (tests count them).
    static std::size_t live();

  private:
    mutable std::mutex writer_mutex_;
    link::WriterQueue::Sender writer_;
    link::WriterQueue::Sender closing_;  // the writer after the goodbye, for its draining
    bool goodbye_ = false;
    std::mutex stop_mutex_;
    std::optional<WakeQueue::Sender> stop_;
    std::atomic<bool> stop_flag_{false};
};

// Whether the session's link is up. Through a reconnect window the session stays where it was
// shown without its writer; what it holds then is the lost connection's.
bool session_link_up(const Session& session);

// A copy of the picture, taken under its lock.
runtime::Task<RadioInfo> session_radio_info(std::shared_ptr<Session> session);
runtime::Task<std::optional<std::uint32_t>> session_own_node_num(std::shared_ptr<Session> session);
// The same, or "The radio hasn't finished connecting" until the radio has sent it.
runtime::Task<Result<std::uint32_t>> require_own_node_num(std::shared_ptr<Session> session);
std::optional<std::string> connected_host(Session& session);

// Hands an encoded ToRadio to the link; a carried mesh packet is reported to the callback as
// sent first. "The connection to the radio closed" once the writer has gone; "The radio is
// being disconnected, so this wasn't sent" once the goodbye is queued.
Status session_queue_to_radio(Session& session, link::Bytes message);

// A configuration nonce for the session: 69420 with its no-nodes option, else random with bit
// 31 set.
std::uint32_t new_nonce(const Session& session);

// "{source} | {message}".
std::string log_record_line(const proto::LogRecord& record);

struct SessionTaskEnv {
    runtime::Clock& clock;
    SessionTiming timing;
};

// How a session task ended: no reason after a stop, else the reason text; and whether the
// radio had finished sending its settings first.
struct SessionEnd {
    std::optional<std::string> reason;
    bool configured = false;
};

// The session task. `link` is the opened link; its item queue is read by a helper task that
// the session task ends with it.
runtime::Task<SessionEnd> config_session_task(std::shared_ptr<Session> session,
                                              link::LinkHandle link, WakeQueue::Sender wake,
                                              WakeQueue::Receiver wakes, SessionTaskEnv env);

// Session tasks running in this process (tests count them).
std::size_t live_session_tasks();

}  // namespace vantrel::radio
