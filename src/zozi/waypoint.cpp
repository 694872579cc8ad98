// Received waypoints (with their owner's lock and their expiry) and store-and-forward routers.
#include "zozi/waypoint.h"

#include <string>

#include "json/json_integer.h"
#include "proto/json_write.h"
#include "proto/json_write_records.h"
#include "proto/ports.h"
#include "store/records.h"
#include "store/store.h"
#include "util/utf8.h"
#include "zozi/conversation_key.h"
#include "zozi/packet.h"

namespace vantrel::zozi {

namespace {

// A stored waypoint locked to a node other than `from`.
bool locked_against(const store::StoredWaypoint& row, std::uint32_t from) {
    const Json* locked = vantrel::json::json_member(row.waypoint, "lockedTo");
    if (!locked) return false;
    const auto l = vantrel::json::read_json_integer<std::uint64_t>(*locked).value;
    return l && *l != 0 && *l != from;
}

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

std::int32_t normalise_rr(std::int32_t rr) {
    const bool listed = (rr >= 0 && rr <= 9) || (rr >= 64 && rr <= 68) || rr == 106;
    return listed ? rr : kUnset;
}

bool learns_router(std::int32_t rr) {
    return rr == kRouterHeartbeat || (rr >= kRouterPong && rr <= kRouterTextBroadcast);
}

void emit_router_event(Zozi& zozi, std::uint32_t router, const char* kind) {
    zozi.sink("storeForward", Json{{"router", router}, {"kind", kind}});
}

// The error, heartbeat and busy answers, whatever variant they carry.
bool simple_router_event(Zozi& zozi, std::uint32_t router, std::int32_t rr) {
    if (rr == kRouterError) emit_router_event(zozi, router, "error");
    else if (rr == kRouterHeartbeat) emit_router_event(zozi, router, "heartbeat");
    else if (rr == kRouterBusy) emit_router_event(zozi, router, "busy");
    else return false;
    return true;
}

Status replayed_text(Zozi& zozi, const proto::ZoziPacket& packet, std::int32_t rr,
                     const proto::StoreAndForward& message, std::uint32_t own,
                     store::Store* store) {
    const auto& text = std::get<proto::StoreAndForward::text>(message.variant);
    store::StoredMessage m;
    m.to_node = rr == kRouterTextBroadcast ? proto::kBroadcastNode : packet.to;
    m.conv = packet_conversation_key(packet.from, m.to_node, packet.channel, own);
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

Result<std::optional<store::StoredWaypoint>> find_waypoint_row(store::Store& store,
                                                               std::uint32_t id) {
    auto rows = VANTREL_TRY_VALUE(store::load_waypoints(store));
    for (auto& row : rows)
        if (row.id == id) return std::optional<store::StoredWaypoint>(std::move(row));
    return std::optional<store::StoredWaypoint>();
}

Status handle_waypoint(Zozi& zozi, std::uint32_t from, std::uint32_t channel,
                       const proto::Waypoint& waypoint, store::Store* store) {
    if (!store) {
        zozi.sink("waypoint", Json{{"id", waypoint.id},
                                   {"fromNode", from},
                                   {"channel", channel},
                                   {"waypoint", proto::waypoint_to_json(waypoint)}});
        return {};
    }
    auto row = VANTREL_TRY_VALUE(find_waypoint_row(*store, waypoint.id));
    if (row && locked_against(*row, from)) return {};
    const std::uint64_t now = zozi.now_ms();
    if (waypoint.expire != 0 && now / 1000 >= waypoint.expire) {
        VANTREL_TRY(store::delete_waypoint(*store, waypoint.id));
        zozi.sink("waypoint", Json{{"id", waypoint.id}, {"deleted", true}});
        return {};
    }
    store::StoredWaypoint stored{waypoint.id, from, channel, proto::waypoint_to_json(waypoint),
                                 static_cast<std::int64_t>(now)};
    VANTREL_TRY(store::upsert_waypoint(*store, stored));
    zozi.sink("waypoint", store::waypoint_row_to_json(stored));
    return {};
}

Status handle_store_forward(Zozi& zozi, const proto::ZoziPacket& packet,
                            const proto::StoreAndForward& message, std::uint32_t own,
                            store::Store* store) {
    const std::int32_t rr = normalise_rr(message.rr);
    const std::uint32_t router = packet.from;
    if (learns_router(rr) && router != own) {
        const std::uint64_t now = zozi.now_ms();
        std::lock_guard lock(zozi.routers_mutex);
        zozi.routers[router] = now;
    }
    switch (message.variant.index()) {
        case proto::StoreAndForward::history: {
            if (rr == kRouterHistory) {
                const auto& history = std::get<proto::StoreAndForward::history>(message.variant);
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

}  // namespace vantrel::zozi
