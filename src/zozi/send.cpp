/*
 * Sends texts and app packets through the radio session and follows what becomes of the texts.
 * send_text_message checks its input before it writes anything, then stores and announces the
 * message, writes the delivery record and only then sends, so an answer that comes early finds its
 * record. One packet id ties together the message, the record, the packet and later answers. Once
 * the radio has the packet, a delayed follow-up adds no_confirmation unless the record has its
 * last word by then. Without an open store the text is still sent, but nothing is recorded or
 * followed up.
 */
#include "zozi/send.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include <nlohmann/json.hpp>

#include "delivery/delivery.h"
#include "delivery/report.h"
#include "proto/ports.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "util/text.h"
#include "zozi/conversation_key.h"

namespace vantrel::zozi {

namespace {

// Draws beyond this many ids in use in a row point at a broken generator, not at bad luck.
constexpr int kIdDraws = 64;

// A node that is unknown or can't be read counts as having no key, so a failed lookup doesn't stop
// the sending.
bool has_public_key(store::Store& store, std::uint32_t node) {
    auto row = delivery::find_node_row(store, node);
    if (!row || !*row) return false;
    const Json& info = (*row)->info;
    const auto ptr = Json::json_pointer("/user/publicKey");
    // Tested first because at() throws when the path is missing; likewise is_string comes before
    // get_ref, which throws on another type.
    if (!info.is_object() || !info.contains(ptr)) return false;
    const Json& key = info.at(ptr);
    return key.is_string() && !key.get_ref<const std::string&>().empty();
}

// A packet id no delivery row holds yet, so a new record never replaces an older one.
Result<std::uint32_t> free_packet_id(store::Store* store, const radio::RandomSource& random) {
    for (int i = 0; i < kIdDraws; ++i) {
        const std::uint32_t id = radio::request_id_from(random());
        // Without a store there are no delivery rows to clash with, so the first draw is taken.
        if (!store) return id;
        auto conn = store->lock();
        if (!VANTREL_TRY_VALUE(delivery::delivery_exists(conn.db(), id))) return id;
    }
    return fail("Couldn't find a free packet id for the message");
}

proto::ZoziPacket text_packet(const SendRequest& r, std::string_view text, std::uint32_t id,
                              std::uint32_t hop_limit) {
    proto::ZoziPacket packet = radio::request_packet(r.to, r.channel, hop_limit, r.port,
                                                     proto::Bytes(text.begin(), text.end()), false);
    // Replaces the id with the one already written to the message and the record. With any other
    // id, an answer's request_id would find neither.
    packet.id = id;
    packet.want_ack = true;
    auto& data = std::get<proto::ZoziPacket::decoded>(packet.payload_variant);
    data.reply_id = r.reply_id;
    data.emoji = r.emoji ? 1 : 0;
    return packet;
}

// Hands the task its own copies of the sink, clock and timing, so it doesn't depend on the Zozi
// while it sleeps. The store is turned into a weak pointer on the way.
void start_followup(const Zozi& mesh, runtime::Executor executor,
                    const std::shared_ptr<store::Store>& store, std::uint32_t hop_limit,
                    std::uint32_t id, std::uint32_t own) {
    runtime::spawn(executor,
                   delivery_followup(store, mesh.sink, mesh.clock, mesh.timing, hop_limit, id, own),
                   "delivery follow-up");
}

}  // namespace

Status text_message_fault(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return fail("Nothing to send");
    // The limit counts bytes after trimming, not characters: "é" takes two in UTF-8.
    if (trimmed.size() > kMaxTextBytes)
        return fail("Too long: " + std::to_string(trimmed.size()) + " of " +
                    std::to_string(kMaxTextBytes) + " bytes");
    return {};
}

runtime::Task<Result<store::StoredMessage>> send_text_message(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, SendRequest request,
    radio::RandomSource random) {
    VANTREL_CO_TRY(text_message_fault(request.text));
    // Trimmed the same way as in the check above, so the length checked is the length sent.
    const std::string text(trim(request.text));
    auto asking = radio::require_own_node_num(session);
    VANTREL_CO_TRY_ASSIGN(own, co_await std::move(asking));
    if (request.to == own) co_return fail("That's this radio");
    auto checking = radio::channel_in_use(session, request.channel);
    VANTREL_CO_TRY(co_await std::move(checking));

    // Taken once and held to the end, so the message, the record and the follow-up use the same
    // store even if another becomes current during an await.
    const std::shared_ptr<store::Store> store = current_store(*mesh->history);
    const std::uint32_t hop_limit = co_await radio::session_hop_limit(session);
    const bool direct = request.to != proto::kBroadcastNode;
    VANTREL_CO_TRY_ASSIGN(id, free_packet_id(store.get(), random));

    store::StoredMessage message;
    message.conv = format_conversation_key({request.to, request.channel});
    message.text = text;
    message.status = "sending";
    message.time = static_cast<std::int64_t>(mesh->now_ms());
    message.packet_id = id;
    message.from_node = own;
    message.to_node = request.to;
    message.channel = request.channel;
    message.outgoing = true;
    // True only for a direct text whose addressee has a public key in the store. The flag goes
    // into the message and the record; it isn't passed to the packet.
    message.pki = direct && store && has_public_key(*store, request.to);
    message.reply_id = request.reply_id;
    message.emoji = request.emoji;

    const bool text_port = request.port == proto::port_number(proto::PortNum::TEXT_MESSAGE_APP);
    // Other ports get a delivery record but no message row and no message event.
    if (store && text_port) {
        VANTREL_CO_TRY_ASSIGN(stored, store::insert_message(*store, message));
        // From here on message is the stored row, so the event and the caller get what the store
        // filled in.
        if (stored) message = std::move(*stored);
    }
    proto::ZoziPacket packet = text_packet(request, text, id, hop_limit);
    if (text_port) mesh->sink("message", store::message_text(message));

    if (store) {
        delivery::DeliveryRecord record;
        record.packet_id = id;
        record.from_node = own;
        record.to_node = request.to;
        record.channel = request.channel;
        record.port = request.port;
        record.time = message.time;
        record.hop_limit = hop_limit;
        record.pki = message.pki;
        // The first event is written along with the record, before the packet is sent, because an
        // answer may arrive while the send is still awaited.
        record.events.push_back({.t = static_cast<std::int64_t>(mesh->now_ms()),
                                 .kind = delivery::DeliveryKind::handed});
        VANTREL_CO_TRY(delivery::insert_delivery(*store, record));
    }

    const bool wait = request.wait.has_value();
    auto sending = radio::send_packet_tracked(session, std::move(packet), request.wait,
                                              std::move(request.on_handed));
    auto [handed, sent] = co_await std::move(sending);
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    // A packet that reached the radio is followed up, a channel text as a direct one, and
    // also when the acknowledgement wait gave up, so that its message doesn't stay "sending".
    if (store && handed) start_followup(*mesh, executor, store, hop_limit, id, own);
    if (!sent) {
        // send_failed is recorded only when no acknowledgement wait was asked for. The caller gets
        // the send's error either way, unless recording the event fails, in which case that error
        // is returned instead.
        if (store && !wait) {
            delivery::DeliveryEvent failed{.t = static_cast<std::int64_t>(mesh->now_ms()),
                                           .kind = delivery::DeliveryKind::send_failed};
            failed.detail = sent.message();
            VANTREL_CO_TRY(
                delivery::record_delivery_event(mesh->sink, *store, own, id, std::move(failed)));
        }
        co_return sent.error();
    }
    // This is the message as it was before the send; later status changes aren't in it.
    co_return message;
}

runtime::Task<Result<store::StoredMessage>> send_to_conversation(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, std::string key,
    std::string text, std::uint32_t reply_id, bool emoji) {
    // The key gives both the addressee and the channel. One that doesn't parse ends the call
    // before the radio or the store is touched.
    VANTREL_CO_TRY_ASSIGN(target, parse_conversation_key(key));
    auto sending = send_text_message(std::move(mesh), std::move(session),
                                     {.text = std::move(text),
                                      .to = target.to,
                                      .channel = target.channel,
                                      .reply_id = reply_id,
                                      .port = proto::port_number(proto::PortNum::TEXT_MESSAGE_APP),
                                      .emoji = emoji});
    co_return co_await std::move(sending);
}

runtime::Duration followup_delay(const ZoziTiming& timing, std::uint32_t hop_limit) {
    // At least one hop is counted, so limits 0 and 1 wait equally long, and a limit of 3 waits the
    // base plus three times the share per hop.
    return timing.followup_base + timing.followup_per_hop * std::max<std::uint32_t>(hop_limit, 1);
}

// The store is held weakly, so a sleeping follow-up doesn't keep it open; if it is gone on waking,
// nothing is recorded. The other arguments are copies, because the caller has long returned by
// then.
runtime::Task<void> delivery_followup(std::weak_ptr<store::Store> store, EventSink sink,
                                      std::shared_ptr<runtime::Clock> clock, ZoziTiming timing,
                                      std::uint32_t hop_limit, std::uint32_t packet_id,
                                      std::uint32_t own) {
    auto sleeping = runtime::sleep_for(*clock, followup_delay(timing, hop_limit));
    co_await std::move(sleeping);
    const auto held = store.lock();
    if (!held) co_return;
    // Loaded after the sleep, so that events recorded in the meantime count.
    auto record = delivery::load_delivery(*held, packet_id);
    if (!record || !*record) co_return;
    // A channel text's last word is a neighbour repeating it: nobody answers one.
    const bool channel = (*record)->to_node == proto::kBroadcastNode;
    for (const auto& event : (*record)->events)
        if (delivery::is_final_event(event.kind) ||
            (channel && event.kind == delivery::DeliveryKind::repeated))
            co_return;
    (void)delivery::record_delivery_event(
        sink, *held, own, packet_id,
        {.t = clock->unix_ms(), .kind = delivery::DeliveryKind::no_confirmation});
}

// Sends a payload without a message row, a delivery record or a follow-up; the caller gets just
// the outcome of the send.
runtime::Task<Status> send_app_packet(proto::Bytes payload, std::int32_t port, std::uint32_t to,
                                      std::uint32_t channel,
                                      std::shared_ptr<radio::Session> session) {
    const std::uint32_t hop = co_await radio::session_hop_limit(session);
    proto::ZoziPacket packet =
        radio::request_packet(to, channel, hop, port, std::move(payload), false);
    // Not compared with the ids in the store, unlike the id of a text, since no record is written
    // under it.
    packet.id = radio::new_request_id();
    packet.want_ack = true;
    auto sent = radio::send_packet(std::move(session), std::move(packet));
    co_return co_await std::move(sent);
}

}  // namespace vantrel::zozi
