/*
 * Sends admin messages to the own radio or a remote node and waits for as much of an answer as the
 * caller wants. admin_request does the work: it finds out whether the target is remote, attaches a
 * passkey if needed, builds the packet and either queues it or waits in a request round. For a
 * missing passkey it goes through passkey_for, which calls admin_request again with a config
 * request that needs none, so the nesting ends there. Passkeys are kept per node in the session,
 * under passkeys_mutex.
 */
#include "radio/admin_request.h"

#include <utility>

#include "link/queue_to_radio.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "util/text.h"

namespace vantrel::radio {

namespace {

// The one kind of message that goes to a remote node without a passkey. passkey_for relies on
// this: if its own request needed a key, the two coroutines would call each other without end.
bool is_get_config(const proto::AdminMessage& message) {
    return message.payload_variant.index() == proto::AdminMessage::get_config_request;
}

void store_passkey(Session& session, std::uint32_t node, proto::Bytes key) {
    const runtime::TimePoint now = session.clock->now();
    std::lock_guard lock(session.passkeys_mutex);
    // Replaces the node's earlier key and restarts its age.
    session.passkeys[node] = Passkey{std::move(key), now};
}

// The passkey for a remote request: a fresh one kept from an earlier reply, or one asked for.
runtime::Task<Result<proto::Bytes>> passkey_for(std::shared_ptr<Session> session,
                                                std::uint32_t destination) {
    if (auto key = fresh_passkey(*session, destination)) co_return std::move(*key);
    proto::AdminMessage ask;
    ask.payload_variant.emplace<proto::AdminMessage::get_config_request>(kSessionKeyConfig);
    auto asked = admin_request(session, destination, std::move(ask), AdminWait::reply);
    VANTREL_CO_TRY_ASSIGN(reply, co_await std::move(asked));
    // An empty key must not be stored, or fresh_passkey would hand it out until it aged.
    if (!reply || reply->session_passkey.empty())
        co_return fail(node_id_text(destination) + " didn't hand out an admin session key");
    // The key is copied into the session before the next line moves it out of the reply; the other
    // way round would store a moved-from value.
    store_passkey(*session, destination, reply->session_passkey);
    co_return std::move(reply->session_passkey);
}

// The text of the reply variant `Response` (a text field) to `request`; nothing on any failure.
template <std::size_t Response>
runtime::Task<std::optional<std::string>> read_text(std::shared_ptr<Session> session,
                                                    std::optional<std::uint32_t> destination,
                                                    proto::AdminMessage request) {
    auto asked = admin_request(session, destination, std::move(request), AdminWait::reply);
    auto reply = co_await std::move(asked);
    if (!reply.ok() || !reply.value()) co_return std::nullopt;
    // A readable reply of another variant also counts as no text.
    const auto* text = std::get_if<Response>(&reply.value()->payload_variant);
    if (!text) co_return std::nullopt;
    co_return *text;
}

// The packet that carries `message` (its passkey already set) to `dest`, without an id yet.
proto::ZoziPacket admin_packet(const proto::AdminMessage& message, std::uint32_t dest,
                               std::uint32_t hop, bool remote, bool want_reply) {
    proto::ZoziPacket packet =
        request_packet(dest, 0, hop, proto::port_number(proto::PortNum::ADMIN_APP),
                       proto::encode_admin_message(message), want_reply);
    // admin_request sets want_ack again, since the own radio may be asked for an acknowledgement
    // too. admin_message_fits keeps the value set here.
    packet.want_ack = remote;
    packet.pki_encrypted = remote;
    return packet;
}

}  // namespace

Status admin_message_fits(proto::AdminMessage message, bool remote) {
    // The largest form: every number at its widest, a passkey as long as radios hand out.
    message.session_passkey.assign(remote ? kUsualPasskeyBytes : 0, 0xFF);
    proto::ToRadio out;
    out.payload_variant
        .emplace<proto::ToRadio::packet>(admin_packet(message, 0xFFFFFFFE, 7, remote, true))
        .id = 0x7FFFFFFF;
    const link::Bytes frame = proto::to_radio_encode(out);
    // The limit applies to the whole encoded frame, not to the admin message alone; a frame of
    // exactly the limit passes.
    if (frame.size() > link::kMaxToRadioBytes) return link::too_long_to_send_error(frame);
    return {};
}

std::optional<proto::Bytes> fresh_passkey(Session& session, std::uint32_t node) {
    const runtime::TimePoint now = session.clock->now();
    std::lock_guard lock(session.passkeys_mutex);
    auto it = session.passkeys.find(node);
    if (it == session.passkeys.end()) return std::nullopt;
    // The clock is read before the lock is taken, so another thread may store a key with a later
    // time in between. Such a key counts as fresh.
    const bool fresh = it->second.received > now ||
                       std::chrono::duration_cast<std::chrono::seconds>(now - it->second.received) <
                           kRequestTiming.passkey_fresh;
    if (!fresh) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released and the map changes.
    return it->second.key;
}

// On success the result holds a message only for AdminWait::reply; for the other waits it is an
// empty optional. The passkey must be settled before admin_packet runs, because the message is
// encoded there.
runtime::Task<Result<std::optional<proto::AdminMessage>>> admin_request(
    std::shared_ptr<Session> session, std::optional<std::uint32_t> destination,
    proto::AdminMessage message, AdminWait wait) {
    const bool want_reply = wait == AdminWait::reply;
    const std::optional<std::uint32_t> own = co_await session_own_node_num(session);
    if (!own) co_return fail("The radio hasn't finished connecting yet");
    const std::uint32_t dest = destination.value_or(*own);
    VANTREL_CO_TRY(one_node(dest));
    // Naming the own node explicitly is the same as giving no destination: neither needs a passkey
    // or hops.
    const bool remote = dest != *own;

    if (remote && !is_get_config(message)) {
        auto fetched = passkey_for(session, dest);
        VANTREL_CO_TRY_ASSIGN(key, co_await std::move(fetched));
        message.session_passkey = std::move(key);
    } else {
        // Removes any passkey the caller left in the message.
        message.session_passkey.clear();
    }
    std::uint32_t hop = 0;
    if (remote) hop = co_await session_hop_limit(session);

    proto::ZoziPacket packet = admin_packet(message, dest, hop, remote, want_reply);
    // The own radio confirms a packet that asks for an acknowledgement, as a remote node does.
    const bool acked = remote || wait == AdminWait::acknowledgement;
    // A remote packet asks for an acknowledgement whatever the wait. For the own radio only
    // AdminWait::acknowledgement does, so waiting for its reply sends no such request.
    packet.want_ack = acked;

    proto::ToRadio out;
    // Nothing to wait for: the own radio, with neither reply nor acknowledgement wanted. Success
    // then means that the packet was queued, not that the radio acted on it.
    if (!want_reply && !acked) {
        packet.id = new_request_id();
        out.payload_variant.emplace<proto::ToRadio::packet>(std::move(packet));
        VANTREL_CO_TRY(session_queue_to_radio(*session, proto::to_radio_encode(out)));
        co_return std::optional<proto::AdminMessage>{};
    }

    bool acknowledged = !acked;
    std::optional<Result<std::optional<proto::AdminMessage>>> result;
    // Returning true ends the wait. Each path that does so fills result first, which the decided
    // case below depends on when it dereferences it.
    auto decides = [&](const proto::ZoziPacket& answer) {
        const auto* d = std::get_if<proto::ZoziPacket::decoded>(&answer.payload_variant);
        if (!d) return false;
        // A reply counts only from the node that was asked; a routing report from anyone.
        if (d->portnum == proto::port_number(proto::PortNum::ADMIN_APP) && answer.from == dest) {
            auto reply = proto::decode_admin_message(d->payload);
            // An unreadable reply from the asked node ends the wait with an error, even when only
            // an acknowledgement was wanted.
            if (!reply.ok()) {
                result.emplace(fail(node_id_text(dest) + " sent an admin reply that can't be read",
                                    reply.error().text()));
                return true;
            }
            if (want_reply) {
                result.emplace(std::optional<proto::AdminMessage>(std::move(reply).value()));
                return true;
            }
            if (!acknowledged) return false;
            result.emplace(std::optional<proto::AdminMessage>{});
            return true;
        }
        const auto code = routing_error_of(answer);
        if (!code) return false;
        // A reported failure ends the wait at once, also when a reply is still expected, instead
        // of letting the time run out.
        if (routing_failure(*code)) {
            result.emplace(fail(routing_error_text(*code)));
            return true;
        }
        acknowledged = true;
        // An acknowledgement doesn't stand in for the reply, which comes as a packet of its own,
        // so the wait goes on.
        if (want_reply) return false;
        result.emplace(std::optional<proto::AdminMessage>{});
        return true;
    };
    const runtime::Duration limit = remote ? runtime::Duration(kRequestTiming.remote_reply)
                                           : runtime::Duration(kRequestTiming.own_reply);
    // The callback refers to local variables by reference; they live in this coroutine's frame,
    // which lasts until the round has been awaited.
    auto round = request_round(*session, std::move(packet), true, limit, decides);
    VANTREL_CO_TRY_ASSIGN(end, co_await std::move(round));
    switch (end) {
        case WaitEnd::decided:
            co_return std::move(*result);
        case WaitEnd::closed:
            co_return fail("The connection closed while waiting for a reply");
        case WaitEnd::timed_out:
            break;
    }
    if (!remote) co_return fail(ErrorKind::timed_out, "The radio didn't answer");
    co_return fail(ErrorKind::timed_out,
                   "No answer from " + node_id_text(dest) + " within " +
                       std::to_string(kRequestTiming.remote_reply.count()) +
                       "s. It may be out of range, asleep, or not have your radio's key in its "
                       "admin keys.");
}

runtime::Task<RadioExtras> read_extras(std::shared_ptr<Session> session,
                                       std::optional<std::uint32_t> destination) {
    std::uint32_t excluded = 0;
    {
        // The inner block releases the picture lock before the requests below, which may wait for
        // a long time. Without metadata no module counts as excluded and both texts are asked for.
        auto guard = co_await session->picture_lock.lock();
        if (session->picture.metadata) excluded = session->picture.metadata->excluded_modules;
    }
    RadioExtras extras;
    if (!(excluded & kCannedMessageExcluded)) {
        proto::AdminMessage ask;
        ask.payload_variant
            .emplace<proto::AdminMessage::get_canned_message_module_messages_request>(true);
        auto read = read_text<proto::AdminMessage::get_canned_message_module_messages_response>(
            session, destination, std::move(ask));
        extras.canned_messages = co_await std::move(read);
        // A failed read sets the flag. An excluded module is never asked, and its text and flag
        // stay as RadioExtras starts them.
        extras.canned_messages_unread = !extras.canned_messages;
    }
    if (!(excluded & kExtNotificationExcluded)) {
        proto::AdminMessage ask;
        ask.payload_variant.emplace<proto::AdminMessage::get_ringtone_request>(true);
        auto read = read_text<proto::AdminMessage::get_ringtone_response>(session, destination,
                                                                          std::move(ask));
        // The ringtone is asked for only after the canned messages were answered or failed, so a
        // silent node can be waited for twice.
        extras.ringtone = co_await std::move(read);
        extras.ringtone_unread = !extras.ringtone;
    }
    co_return extras;
}

runtime::Task<Status> radio_admin_request(std::shared_ptr<Radio> radio, proto::AdminMessage message,
                                          AdminWait wait) {
    auto connected = connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    // No destination means the own radio, so this path never fetches a passkey. The content of a
    // reply is dropped; only success or the error reaches the caller.
    auto sent = admin_request(std::move(session), std::nullopt, std::move(message), wait);
    auto done = co_await std::move(sent);
    if (!done.ok()) co_return std::move(done).error();
    co_return Status{};
}

}  // namespace vantrel::radio
