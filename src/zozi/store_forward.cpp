// Store-and-forward routers: what their answers say (the routers heard, their history and
// statistics, the texts they replay) and the request for a router's history.
#include "zozi/store_forward.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "proto/engine.h"
#include "proto/json_write.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "store/records.h"
#include "util/utf8.h"
#include "zozi/conversation_key.h"
#include "zozi/packet.h"
#include "zozi/send.h"

namespace vantrel::zozi {

namespace {

// Sorts a router's packet by the variant it carries and by its answer code together, and turns it
// into an event or a received message. handle_store_forward first reduces the code to a known
// value and notes in zozi.routers when the sender was heard; a variant and code that don't fit
// each other end quietly. store_forward_routers reads the same map, and both hold routers_mutex
// while they touch it. store_forward_request only sends the question: its success says nothing
// about the reply, which comes later as packets of its own.
enum Rr : std::int32_t {
    kUnset = 0,
    kRouterError = 1,
    kRouterHeartbeat = 2,
    kRouterPing = 3,
    kRouterPong = 4,
    kRouterBusy = 5,
    kRouterHistory = 6,
    kRouterStats = 7,
    kRouterTextDirect = 8,
    kRouterTextBroadcast = 9,
};

// Codes outside 0 to 9, 64 to 68 and 106 become kUnset, so 42 or -1 neither learns a router nor
// raises an event. Those from 64 up pass unchanged but match no branch below, with the same
// outcome.
std::int32_t normalise_rr(std::int32_t rr) {
    const bool listed = (rr >= 0 && rr <= 9) || (rr >= 64 && rr <= 68) || rr == 106;
    return listed ? rr : kUnset;
}

// True for 2 and for 4 to 9. The range relies on the enum's numbers staying consecutive; an error
// (1) or a ping (3) doesn't count as hearing a router.
bool learns_router(std::int32_t rr) {
    return rr == kRouterHeartbeat || (rr >= kRouterPong && rr <= kRouterTextBroadcast);
}

void emit_router_event(Zozi& zozi, std::uint32_t router, const char* kind) {
    zozi.sink("storeForward", Json{{"router", router}, {"kind", kind}});
}

// The error, heartbeat and busy answers, whatever variant they carry.
bool simple_router_event(Zozi& zozi, std::uint32_t router, std::int32_t rr) {
    if (rr == kRouterError)
        emit_router_event(zozi, router, "error");
    else if (rr == kRouterHeartbeat)
        emit_router_event(zozi, router, "heartbeat");
    else if (rr == kRouterBusy)
        emit_router_event(zozi, router, "busy");
    else
        return false;
    return true;
}

Status replayed_text(Zozi& zozi, const proto::ZoziPacket& packet, std::int32_t rr,
                     const proto::StoreAndForward& message, std::uint32_t own,
                     store::Store* store) {
    // The caller has checked that the text variant is held; std::get would throw on another one.
    const auto& text = std::get<proto::StoreAndForward::text>(message.variant);
    store::StoredMessage m;
    // The code, not the packet's address, decides whether the text was for everyone: 9 gives the
    // broadcast node, 8 keeps packet.to. It must be set before the conversation key, which is
    // built from it.
    m.to_node = rr == kRouterTextBroadcast ? proto::kBroadcastNode : packet.to;
    m.conv = packet_conversation_key(packet.from, m.to_node, packet.channel, own);
    // The original's id is preferred to that of the packet replaying it: original_id 77 in packet
    // 900 gives 77, and 0 falls back to 900.
    m.packet_id = message.original_id != 0 ? message.original_id : packet.id;
    m.from_node = packet.from;
    m.channel = packet.channel;
    m.text = utf8::decode_lossy(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    m.time = received_at(zozi, packet);
    m.status = "received";
    m.pki = packet.pki_encrypted;
    return receive_message(zozi, store, std::move(m));
}

}  // namespace

Status handle_store_forward(Zozi& zozi, const proto::ZoziPacket& packet,
                            const proto::StoreAndForward& message, std::uint32_t own,
                            store::Store* store) {
    const std::int32_t rr = normalise_rr(message.rr);
    const std::uint32_t router = packet.from;
    // Our own node is never listed as a router. A repeated answer overwrites the earlier time.
    if (learns_router(rr) && router != own) {
        const std::uint64_t now = zozi.now_ms();
        std::lock_guard lock(zozi.routers_mutex);
        zozi.routers[router] = now;
    }
    switch (message.variant.index()) {
        case proto::StoreAndForward::history: {
            if (rr == kRouterHistory) {
                const auto& history = std::get<proto::StoreAndForward::history>(message.variant);
                // The window is cut to whole minutes: 7200000 gives 120, 90000 gives 1.
                zozi.sink("storeForward", Json{{"router", router},
                                               {"kind", "history"},
                                               {"messages", history.history_messages},
                                               {"minutes", history.window / 60000}});
            } else {
                simple_router_event(zozi, router, rr);
            }
            return {};
        }
        case proto::StoreAndForward::text:
            // A text under another code is not stored; it can still count as a simple answer
            // below.
            if (rr == kRouterTextDirect || rr == kRouterTextBroadcast)
                return replayed_text(zozi, packet, rr, message, own, store);
            break;
        default:
            break;
    }
    if (simple_router_event(zozi, router, rr)) return {};
    if (rr == kRouterStats && message.variant.index() == proto::StoreAndForward::stats) {
        const auto& stats = std::get<proto::StoreAndForward::stats>(message.variant);
        auto value = VANTREL_TRY_VALUE(proto::to_json(stats));
        zozi.sink("storeForward", Json{{"router", router}, {"kind", "stats"}, {"stats", value}});
    }
    return {};
}

Json store_forward_routers(Zozi& zozi) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
    {
        std::lock_guard lock(zozi.routers_mutex);
        entries.assign(zozi.routers.begin(), zozi.routers.end());
    }
    // Sorted on the copy, after the lock is released. Being stable, the sort leaves equal times in
    // the map's order, on which their order by node number rests.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (const auto& [node, heard] : entries) out.push_back(Json{{"heard", heard}, {"node", node}});
    return out;
}

runtime::Task<Status> store_forward_request(std::shared_ptr<radio::Radio> radio,
                                            std::uint32_t router, std::uint32_t channel,
                                            std::uint32_t minutes) {
    // Checked before the connection is asked for, so a refused number sends nothing.
    VANTREL_CO_TRY(radio::one_node(router));
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    auto sent = send_app_packet(proto::encode_store_forward_history_request(minutes),
                                proto::port_number(proto::PortNum::STORE_FORWARD_APP), router,
                                channel, std::move(session));
    co_return co_await std::move(sent);
}

}  // namespace vantrel::zozi
