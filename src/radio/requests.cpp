/*
 * Builds outgoing packets, checks them, queues them to the radio and matches what comes back to
 * the request that caused it. A request that waits goes through request_round, which enters a
 * waiter in the session's pending table before queueing the packet and then hands arriving packets
 * to the caller's `decides` function until one settles the matter. send_packet_tracked and
 * request_with_answer differ mainly in that function: the first settles on a routing answer, the
 * second on a reply from the addressed node or a routing failure. Both run their refusals first,
 * with the rate limit last because passing it records the send. The pending table, the rate-limit
 * times and the radio's picture are shared session state, each reached here under its own lock.
 */
#include "radio/requests.h"

#include <array>
#include <random>
#include <utility>

#include "proto/from_radio.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "runtime/with_deadline.h"
#include "util/text.h"

namespace vantrel::radio {

namespace {

struct RoutingText {
    std::int32_t code;
    std::string_view text;  // empty: "The mesh reported {name}"
};
// Rows are found by searching for the code, since the numbers jump from 9 to 32. The declared size
// must match the number of rows: a spare row would be zero-filled and stand for code 0 with an
// empty text.
constexpr std::array<RoutingText, 16> kRoutingTexts{{
    {1, "No route to that node"},
    {2, "A radio on the way refused it"},
    {3, "Timed out waiting on the way"},
    {4, "The radio has no way to transmit (is LoRa set up?)"},
    {5, "Nobody repeated it or answered, after every retry"},
    {6, "The receiving radio couldn't read it: no matching channel or key"},
    {7, "Message too large"},
    {8, "The node received the request but didn't respond"},
    {9, "Your radio hit its legal transmit-time limit; wait a bit"},
    {32, "The node rejected the request as invalid"},
    {33, "Not authorised: add this radio's public key to that node's admin keys"},
    {34, "Couldn't be decrypted: the keys don't match (re-flashed or reset radio?)"},
    {35, "The receiving radio doesn't know your radio's key"},
    {36, "The admin session expired; try again"},
    {37, "That node doesn't list this radio's key as an admin"},
    {38, "Sending too fast: the radio dropped it"},
}};

struct LimitedPort {
    std::int32_t port;
    std::string_view name;
};
// A port listed here is limited by request_rate_limit, and its name is put into the refusal, as in
// "The radio sends one waypoint every 30 seconds at most". Ports that aren't listed pass without
// being recorded.
constexpr std::array<LimitedPort, 6> kLimitedPorts{{
    {proto::port_number(proto::PortNum::POSITION_APP), "position"},
    {proto::port_number(proto::PortNum::NODEINFO_APP), "node info"},
    {proto::port_number(proto::PortNum::WAYPOINT_APP), "waypoint"},
    {proto::port_number(proto::PortNum::ALERT_APP), "alert"},
    {proto::port_number(proto::PortNum::TELEMETRY_APP), "telemetry"},
    {proto::port_number(proto::PortNum::TRACEROUTE_APP), "trace route"},
}};

// Drops the fraction, so 29.9 s counts as 29.
std::int64_t whole_seconds(runtime::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Returns true once `decides` accepts a packet and false when the queue has closed. Both
// parameters are references, so the caller's frame must outlive this task; wait_on_waiter ensures
// that by owning `decides` and awaiting the result.
runtime::Task<bool> wait_loop(WaiterQueue::Receiver& queue,
                              const std::function<bool(const proto::ZoziPacket&)>& decides) {
    for (;;) {
        auto packet = co_await queue.recv();
        if (!packet) co_return false;
        if (decides(*packet)) co_return true;
    }
}

Status queue_packet(Session& session, const proto::ZoziPacket& packet) {
    proto::ToRadio message;
    message.payload_variant.emplace<proto::ToRadio::packet>(packet);
    return session_queue_to_radio(session, proto::to_radio_encode(message));
}

}  // namespace

std::uint32_t request_id_from(std::uint32_t random) {
    // The mask clears the top bit and the lowest bit, and adding 1 then sets the lowest again, so
    // the result is odd, never 0 and can't overflow. For example 0 gives 1, 6 and 7 both give 7,
    // and 0xFFFFFFFF gives 0x7FFFFFFF.
    return (random & 0x7FFFFFFEu) + 1;
}

std::uint32_t random_u32() {
    // One generator per thread, seeded on that thread's first call, so drawing needs no lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<std::uint32_t>(rng());
}

std::uint32_t new_request_id() {
    return request_id_from(random_u32());
}

Waiter register_waiter(Session& session, std::uint32_t id) {
    auto [tx, rx] = WaiterQueue::create();
    // Holds the sender that was in the slot until after the inner block, so the older queue is
    // closed once pending_mutex has been released. It stays empty when the id was free.
    WaiterQueue::Sender replaced;
    {
        std::lock_guard lock(session.pending_mutex);
        auto& slot = session.pending[id];
        std::swap(replaced, slot);
        slot = std::move(tx);
    }
    return Waiter{id, std::move(rx)};
}

Waiter register_new_waiter(Session& session, const RandomSource& random) {
    auto [tx, rx] = WaiterQueue::create();
    // The lock is held across the draws so that the free id found is also the one taken. `random`
    // therefore runs under pending_mutex and must not use the pending table itself.
    std::lock_guard lock(session.pending_mutex);
    for (;;) {
        const std::uint32_t id = request_id_from(random());
        // try_emplace leaves `tx` unmoved when the id is already present, which is what lets the
        // next turn of the loop use it again.
        if (session.pending.try_emplace(id, std::move(tx)).second) return Waiter{id, std::move(rx)};
    }
}

void remove_waiter(Session& session, std::uint32_t id) {
    // Declared before the lock so that it is destroyed after it: the sender taken from the table
    // goes away with pending_mutex already released. An id with no entry is simply ignored.
    WaiterQueue::Sender removed;
    std::lock_guard lock(session.pending_mutex);
    auto it = session.pending.find(id);
    if (it == session.pending.end()) return;
    std::swap(removed, it->second);
    session.pending.erase(it);
}

runtime::Task<WaitEnd> wait_on_waiter(runtime::Clock& clock, runtime::TimePoint deadline,
                                      WaiterQueue::Receiver& queue,
                                      std::function<bool(const proto::ZoziPacket&)> decides) {
    auto waited = runtime::with_deadline_at(clock, deadline, wait_loop(queue, decides));
    // Two layers: an empty optional means the deadline passed first, while the bool inside tells
    // an accepted packet (true) from a closed queue (false). The empty case has to be ruled out
    // before the value is read.
    const std::optional<bool> decided = co_await std::move(waited);
    if (!decided) co_return WaitEnd::timed_out;
    co_return *decided ? WaitEnd::decided : WaitEnd::closed;
}

bool routing_failure(std::int32_t code) {
    return !proto::routing_error_is_success(code);
}

std::string routing_error_text(std::int32_t code) {
    for (const auto& entry : kRoutingTexts)
        if (entry.code == code) return std::string(entry.text);
    return "The mesh reported " + proto::routing_error_label(code);
}

// An acknowledgement comes back as a present value of 0, so callers must test whether there is a
// value separately from which code it is. A payload that isn't decoded, is on another port, fails
// to parse or holds another routing variant gives nothing.
std::optional<std::int32_t> routing_error_of(const proto::ZoziPacket& packet) {
    const auto* data = std::get_if<proto::ZoziPacket::decoded>(&packet.payload_variant);
    if (!data || data->portnum != proto::port_number(proto::PortNum::ROUTING_APP))
        return std::nullopt;
    auto routing = proto::decode_routing(data->payload);
    if (!routing.ok()) return std::nullopt;
    const auto* code = std::get_if<proto::Routing::error_reason>(&routing.value().variant);
    if (!code) return std::nullopt;
    return *code;
}

Error no_ack_within_error(std::int64_t seconds) {
    return fail("No acknowledgement within " + std::to_string(seconds) + "s");
}

std::optional<std::string_view> rate_limited_port_name(std::int32_t port) {
    for (const auto& entry : kLimitedPorts)
        if (entry.port == port) return entry.name;
    return std::nullopt;
}

Status request_rate_limit(Session& session, const proto::ZoziPacket& packet) {
    const auto* data = std::get_if<proto::ZoziPacket::decoded>(&packet.payload_variant);
    if (!data) return {};
    const auto name = rate_limited_port_name(data->portnum);
    if (!name) return {};
    const auto port = static_cast<std::uint32_t>(data->portnum);
    // Held over both the check and the recording, so two sends on the same port at the same moment
    // can't both pass.
    std::lock_guard lock(session.rate_mutex);
    const runtime::TimePoint now = session.clock->now();
    if (auto it = session.rate_limits.find(port); it != session.rate_limits.end()) {
        // A recorded time later than `now` counts as no time elapsed, which keeps the remaining
        // wait from exceeding the window.
        const runtime::Duration elapsed =
            it->second > now ? runtime::Duration::zero() : now - it->second;
        const runtime::Duration window = kRequestTiming.rate_window;
        // Whole seconds are compared, so a send 29.9 s after the last is still refused. The wait
        // in the text is cut to whole seconds and raised by one: 12.4 s after the last send, 17.6
        // s remain and the text says 18.
        if (whole_seconds(elapsed) < whole_seconds(window))
            return fail("The radio sends one " + std::string(*name) +
                        " every 30 seconds at most. Try again in " +
                        std::to_string(whole_seconds(window - elapsed) + 1) + " s.");
    }
    // Only a send that passes is recorded, so repeated refusals don't push the next allowed time
    // back. The record is made before the packet is queued, so callers run this after their other
    // checks.
    session.rate_limits[port] = now;
    return {};
}

bool is_one_node(std::uint32_t node) noexcept {
    return node != 0 && node != proto::kBroadcastNode;
}

Status one_node(std::uint32_t node) {
    if (is_one_node(node)) return {};
    return fail(node_id_text(node) +
                " isn't one node (!00000000 is no node's number and !ffffffff means every node); "
                "choose one node");
}

Status one_node_or_everyone(std::uint32_t node) {
    if (node == proto::kBroadcastNode) return {};
    return one_node(node);
}

// The 64-bit parameter holds both a negative index and the largest unsigned 32-bit one unchanged,
// so the refusal names the number that was given.
Status channel_index_in_range(std::int64_t index) {
    if (index >= 0 && index <= kHighestChannel) return {};
    return fail("There is no channel " + std::to_string(index) + "; channels are numbered 0 to " +
                std::to_string(kHighestChannel));
}

runtime::Task<Status> channel_in_use(std::shared_ptr<Session> session, std::uint32_t channel) {
    VANTREL_CO_TRY(channel_index_in_range(channel));
    // Channel 0 is accepted before the picture is consulted, so it needs neither the lock nor a
    // channel list.
    if (channel == 0) co_return Status{};
    auto guard = co_await session->picture_lock.lock();
    // A channel listed with role 0 counts as not in use, the same as one that isn't listed. The
    // cast can't change the value, which is at most 7 here.
    for (const auto& c : session->picture.channels)
        if (c.index == static_cast<std::int32_t>(channel) && c.role != 0) co_return Status{};
    co_return fail("Channel " + std::to_string(channel) + " isn't in use on this radio");
}

// The first LoRa section in the picture decides; the picture stays locked until the value has been
// read.
runtime::Task<std::uint32_t> session_hop_limit(std::shared_ptr<Session> session) {
    auto guard = co_await session->picture_lock.lock();
    for (const auto& section : session->picture.config) {
        if (const auto* lora = std::get_if<proto::Config::lora>(&section.payload_variant))
            co_return lora->hop_limit != 0 ? lora->hop_limit : kDefaultHopLimit;
    }
    co_return kDefaultHopLimit;
}

// The id stays unset here. request_round fills it in when asked for a fresh one; otherwise the
// caller must set it before sending, because the id is the key its waiter is registered under.
proto::ZoziPacket request_packet(std::uint32_t to, std::uint32_t channel, std::uint32_t hop_limit,
                                 std::int32_t port, proto::Bytes payload, bool want_response) {
    proto::ZoziPacket packet;
    packet.to = to;
    packet.channel = channel;
    packet.hop_limit = hop_limit;
    packet.hop_start = hop_limit;
    auto& data = packet.payload_variant.emplace<proto::ZoziPacket::decoded>();
    data.portnum = port;
    data.payload = std::move(payload);
    data.want_response = want_response;
    return packet;
}

proto::ZoziPacket hardware_message_packet(std::uint32_t hop_limit, std::uint32_t to,
                                          std::uint32_t channel,
                                          const proto::HardwareMessage& message) {
    proto::ZoziPacket packet = request_packet(
        to, channel, hop_limit, proto::port_number(proto::PortNum::REMOTE_HARDWARE_APP),
        proto::encode_hardware_message(message), false);
    // The id is set here because send_packet_tracked keeps the packet's own id and doesn't draw
    // one.
    packet.id = new_request_id();
    packet.want_ack = true;
    return packet;
}

runtime::Task<Result<WaitEnd>> request_round(Session& session, proto::ZoziPacket packet,
                                             bool fresh_id, runtime::Duration timeout,
                                             std::function<bool(const proto::ZoziPacket&)> decides,
                                             std::function<void()> on_handed) {
    // The waiter has to be in the table before the packet is queued, otherwise a quick answer
    // could arrive with nobody registered for it. The guard on the next line covers every exit
    // from then on, including a failed queueing.
    Waiter waiter = fresh_id ? register_new_waiter(session) : register_waiter(session, packet.id);
    WaiterGuard guard{session, waiter.id};
    // Changes the packet only for a fresh id; otherwise the waiter carries the packet's own id
    // already.
    packet.id = waiter.id;
    VANTREL_CO_TRY(queue_packet(session, packet));
    if (on_handed) on_handed();
    runtime::Clock& clock = *session.clock;
    // The timeout starts counting after the packet was queued and `on_handed` has run.
    auto waited = wait_on_waiter(clock, clock.now() + timeout, waiter.queue, std::move(decides));
    co_return co_await std::move(waited);
}

runtime::Task<Status> send_packet(std::shared_ptr<Session> session, proto::ZoziPacket packet) {
    auto sending = send_packet_tracked(std::move(session), std::move(packet), std::nullopt);
    co_return (co_await std::move(sending)).status;
}

runtime::Task<Status> send_and_wait_ack(std::shared_ptr<Session> session, proto::ZoziPacket packet,
                                        runtime::Duration timeout) {
    auto sending = send_packet_tracked(std::move(session), std::move(packet), timeout);
    co_return (co_await std::move(sending)).status;
}

runtime::Task<SendEnd> send_packet_tracked(std::shared_ptr<Session> session,
                                           proto::ZoziPacket packet,
                                           std::optional<runtime::Duration> wait,
                                           std::function<void()> on_handed) {
    auto checking = channel_in_use(session, packet.channel);
    Status checked = co_await std::move(checking);
    // Checked only once the channel is accepted, so a refused channel doesn't use up the port's
    // window.
    if (checked) checked = request_rate_limit(*session, packet);
    if (!checked) co_return SendEnd{.handed = false, .status = std::move(checked)};
    // Without a wait no waiter is registered, and the status tells only whether the packet was
    // queued.
    if (!wait) {
        Status queued = queue_packet(*session, packet);
        const bool handed = queued.ok();
        if (handed && on_handed) on_handed();
        co_return SendEnd{.handed = handed, .status = std::move(queued)};
    }
    const runtime::Duration timeout = *wait;
    Status result;
    // Captures `result` by reference, which holds because this coroutine awaits the round before
    // it ends. An acknowledgement leaves `result` at its default, success; packets without a
    // routing code are passed over and the wait goes on.
    auto decides = [&](const proto::ZoziPacket& answer) {
        const auto code = routing_error_of(answer);
        if (!code) return false;
        if (routing_failure(*code)) result = fail(routing_error_text(*code));
        return true;
    };
    auto round =
        request_round(*session, std::move(packet), false, timeout, decides, std::move(on_handed));
    Result<WaitEnd> end = co_await std::move(round);
    // A round fails only when its packet couldn't be queued, so this is the one end of a round
    // that reports `handed` as false.
    if (!end) co_return SendEnd{.handed = false, .status = std::move(end).error()};
    switch (*end) {
        case WaitEnd::decided:
            co_return SendEnd{.handed = true, .status = std::move(result)};
        case WaitEnd::closed:
            co_return SendEnd{
                .handed = true,
                .status = fail("The connection closed while waiting for an acknowledgement")};
        case WaitEnd::timed_out:
            break;
    }
    co_return SendEnd{.handed = true, .status = no_ack_within_error(whole_seconds(timeout))};
}

runtime::Task<Result<proto::ZoziPacket>> request_with_answer(std::shared_ptr<Session> session,
                                                             std::int32_t port, std::uint32_t to,
                                                             std::uint32_t channel,
                                                             proto::Bytes payload,
                                                             runtime::Duration timeout) {
    VANTREL_CO_TRY(one_node(to));
    auto checking = channel_in_use(session, channel);
    VANTREL_CO_TRY(co_await std::move(checking));
    const std::uint32_t hop = co_await session_hop_limit(session);
    proto::ZoziPacket packet = request_packet(to, channel, hop, port, std::move(payload), true);
    // The last check before sending, so a bad address or an unused channel is refused without
    // starting the port's window.
    VANTREL_CO_TRY(request_rate_limit(*session, packet));

    // Filled in by `decides` just before it returns true, so it holds a value whenever the round
    // ends as decided.
    std::optional<Result<proto::ZoziPacket>> result;
    auto decides = [&](const proto::ZoziPacket& answer) {
        const auto* d = std::get_if<proto::ZoziPacket::decoded>(&answer.payload_variant);
        if (!d) return false;
        // Only the addressed node answers a request to one node; anyone may report a failure.
        if (d->portnum == port && answer.from == to) {
            result.emplace(proto::clone_zozi_packet(answer));
            return true;
        }
        const auto code = routing_error_of(answer);
        // A plain acknowledgement shows only that the request got through, so the wait goes on for
        // the node's actual answer. In send_packet_tracked the same packet would end the wait.
        if (!code || !routing_failure(*code)) return false;
        result.emplace(fail(routing_error_text(*code)));
        return true;
    };
    // Asks for a fresh id, so this request can't displace a waiter that is still pending.
    auto round = request_round(*session, std::move(packet), true, timeout, decides);
    VANTREL_CO_TRY_ASSIGN(end, co_await std::move(round));
    switch (end) {
        case WaitEnd::decided:
            co_return std::move(*result);
        case WaitEnd::closed:
            co_return fail("The connection closed while waiting for an answer");
        case WaitEnd::timed_out:
            break;
    }
    // The error kind lets a caller tell silence from a reported failure or a closed connection
    // without reading the text.
    co_return fail(ErrorKind::timed_out, "No answer from " + node_id_text(to) + " within " +
                                             std::to_string(whole_seconds(timeout)) +
                                             "s (out of range, asleep, or busy?)");
}

}  // namespace vantrel::radio
