// Requests to the mesh that wait for what became of them: packet ids, the pending-request
// table's waiters, the per-port rate limit, the hop limit, sending with an acknowledgement,
// requesting with an answer, and the plain-language texts of the routing errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proto/codec.h"
#include "proto/ports.h"
#include "radio/request_timing.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

inline constexpr std::uint32_t kDefaultHopLimit = 3;
inline constexpr std::uint32_t kHighestChannel = 7;

// --- what a request may address ---
// Whether `node` names one node: neither 0, which is no node's number, nor the broadcast
// address, which is every node's.
bool is_one_node(std::uint32_t node) noexcept;
// The one refusal of a number that isn't one node, where a command acts on one node.
Status one_node(std::uint32_t node);
// A destination that may be every node: the broadcast address, or one node.
Status one_node_or_everyone(std::uint32_t node);
// Refuses a channel index outside 0 to 7, whatever integer it was read as.
Status channel_index_in_range(std::int64_t index);
// Refuses a channel outside 0 to 7 or one the radio's picture doesn't show in use; the primary
// channel, 0, always is.
runtime::Task<Status> channel_in_use(std::shared_ptr<Session> session, std::uint32_t channel);

// --- packet ids: odd numbers from 1 to 2^31 - 1 ---
using RandomSource = std::function<std::uint32_t()>;
std::uint32_t request_id_from(std::uint32_t random);
// A uniform 32-bit number from this thread's generator.
std::uint32_t random_u32();
std::uint32_t new_request_id();

// --- the pending-request table ---
struct Waiter {
    std::uint32_t id = 0;
    WaiterQueue::Receiver queue;
};
// Registers a waiter under `id`; an older waiter under the same id is replaced (its queue
// closes).
Waiter register_waiter(Session& session, std::uint32_t id);
// Draws ids until one is free in the table and registers a waiter under it, so a request
// never takes over the waiter of another that is still pending.
Waiter register_new_waiter(Session& session, const RandomSource& random = random_u32);
void remove_waiter(Session& session, std::uint32_t id);

// Drops a waiter's entry when the request ends, however it ends.
struct WaiterGuard {
    Session& session;
    std::uint32_t id;
    ~WaiterGuard() { remove_waiter(session, id); }
};

// How a wait on a waiter queue ended.
enum class WaitEnd { decided, closed, timed_out };
// Hands each packet of the queue to `decides` until it returns true, the queue closes with
// nothing left, or `deadline` passes. The deadline is fixed: ignored packets do not extend it.
runtime::Task<WaitEnd> wait_on_waiter(runtime::Clock& clock, runtime::TimePoint deadline,
                                      WaiterQueue::Receiver& queue,
                                      std::function<bool(const proto::ZoziPacket&)> decides);

// The one request round: registers a waiter under the packet's id (`fresh_id`: under a new
// free id, which the packet then carries), queues the packet, and waits on the waiter as
// wait_on_waiter does for `timeout`; the waiter is removed however the round ends. A round
// fails only when its packet couldn't be queued, with that error. `on_handed`, when given, is
// called once the packet is queued.
runtime::Task<Result<WaitEnd>> request_round(Session& session, proto::ZoziPacket packet,
                                             bool fresh_id, runtime::Duration timeout,
                                             std::function<bool(const proto::ZoziPacket&)> decides,
                                             std::function<void()> on_handed = {});

// --- routing answers ---
// Only NONE (0) acknowledges; every other code, listed in the schema or not, is a failure.
bool routing_failure(std::int32_t code);
// The plain-language text of a routing failure; "The mesh reported {name}" for the codes
// without one of their own (an unlisted code shows as UNKNOWN_ERROR_<n>).
std::string routing_error_text(std::int32_t code);
// The error_reason of a routing answer on the routing port; nothing for any other packet.
std::optional<std::int32_t> routing_error_of(const proto::ZoziPacket& packet);
Error no_ack_within_error(std::int64_t whole_seconds);

// --- the rate limit of the chatty request ports ---
// The name a rate-limited port goes by in the refusal text; nothing for other ports.
std::optional<std::string_view> rate_limited_port_name(std::int32_t port);
// Checks and records the limit for one outgoing packet.
Status request_rate_limit(Session& session, const proto::ZoziPacket& packet);

// The hop limit of the radio's LoRa settings; 3 when there is none or it is 0.
runtime::Task<std::uint32_t> session_hop_limit(std::shared_ptr<Session> session);

// A packet from the own radio carrying `payload` on `port`, with no id yet and every other
// field zero.
proto::ZoziPacket request_packet(std::uint32_t to, std::uint32_t channel, std::uint32_t hop_limit,
                                 std::int32_t port, proto::Bytes payload, bool want_response);

// A want-ack packet carrying one HardwareMessage on the remote-hardware port, with a new id.
proto::ZoziPacket hardware_message_packet(std::uint32_t hop_limit, std::uint32_t to,
                                          std::uint32_t channel,
                                          const proto::HardwareMessage& message);

// Sends a packet the caller built (with its id) on a channel in use, without waiting for its
// acknowledgement.
runtime::Task<Status> send_packet(std::shared_ptr<Session> session, proto::ZoziPacket packet);
// The same, then waits up to `timeout` for its routing acknowledgement.
runtime::Task<Status> send_and_wait_ack(std::shared_ptr<Session> session, proto::ZoziPacket packet,
                                        runtime::Duration timeout);

// How a send ended, and whether its packet was queued to the link: a caller can tell a failed
// hand-over from a wait that ended without an acknowledgement.
struct SendEnd {
    bool handed = false;
    Status status;
};
// send_packet, or with a `wait` send_and_wait_ack, telling whether the packet was handed over.
// `on_handed`, when given, is called once the packet is on the link queue, before any wait.
runtime::Task<SendEnd> send_packet_tracked(std::shared_ptr<Session> session,
                                           proto::ZoziPacket packet,
                                           std::optional<runtime::Duration> wait,
                                           std::function<void()> on_handed = {});

// Sends a request on `port` to the one node `to` (never the broadcast address) on a channel in
// use, and waits up to `timeout` for the answer on the same port from `to`, or for a routing
// failure.
runtime::Task<Result<proto::ZoziPacket>> request_with_answer(std::shared_ptr<Session> session,
                                                             std::int32_t port, std::uint32_t to,
                                                             std::uint32_t channel,
                                                             proto::Bytes payload,
                                                             runtime::Duration timeout);

}  // namespace vantrel::radio
