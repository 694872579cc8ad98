/*
 * Turns one received packet into store rows and sink events. handle_packet_as drops repeated
 * position and telemetry reports, derives hops and signal values, and then runs its steps in a
 * fixed order: the own node's report, a receipt, the sender's node row, and last the step for the
 * port. A failure in one step is returned at once, so the later ones don't run for that packet.
 * The store may be null: texts and own positions are still announced then, while receipts, node
 * rows, telemetry and delivery events are skipped. The list of seen reports and the set of logged
 * nodes live in Zozi and are used under seen_mutex.
 */
#include "zozi/packet.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "delivery/delivery.h"
#include "json/json_text.h"
#include "log/log.h"
#include "proto/json_write.h"
#include "proto/json_write_records.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "proto/tables.h"
#include "radio/requests.h"
#include "store/records.h"
#include "store/store.h"
#include "util/utf8.h"
#include "zozi/conversation_key.h"
#include "zozi/store_forward.h"
#include "zozi/waypoint.h"

namespace vantrel::zozi {

namespace {

const log::Target packet_log{"vantrel_zozi_lib::zozi"};

// The header values that several steps read.
struct Derived {
    std::optional<std::uint32_t> hops;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
};

Derived derive(const proto::ZoziPacket& packet) {
    Derived d;
    // Start 3 and limit 1 give 2 hops, and equal values give 0. A start of 0 counts as not given,
    // which leaves hops unset rather than 0.
    if (packet.hop_start != 0 && packet.hop_start >= packet.hop_limit)
        d.hops = packet.hop_start - packet.hop_limit;
    // An snr or rssi of exactly 0 counts as not reported, so the steps see an empty value instead
    // of a reading.
    if (packet.rx_snr != 0.0f) d.snr = packet.rx_snr;
    if (packet.rx_rssi && *packet.rx_rssi != 0) d.rssi = *packet.rx_rssi;
    return d;
}

// JSON has no NaN or infinity, so such a reading becomes null.
Json snr_json(float snr) {
    return std::isfinite(snr) ? store::float_json(snr) : Json(nullptr);
}

template <class E>
bool known(std::int32_t number) {
    return proto::enum_info_of<E>().known(number);
}

// Numbers our tables lack are reset to 0, the default that the writers leave out: a node on
// newer firmware is still stored and shown, without the member we can't name.
bool drop_unknown_numbers(proto::User& user) {
    bool dropped = false;
    // The comma operator puts both assignments under the one if, so dropped is set only when the
    // number was reset.
    if (!known<proto::HardwareModel>(user.hw_model)) user.hw_model = 0, dropped = true;
    if (!known<proto::Config_DeviceConfig_Role>(user.role)) user.role = 0, dropped = true;
    return dropped;
}
bool drop_unknown_numbers(proto::Position& position) {
    bool dropped = false;
    if (!known<proto::Position_LocSource>(position.location_source))
        position.location_source = 0, dropped = true;
    if (!known<proto::Position_AltSource>(position.altitude_source))
        position.altitude_source = 0, dropped = true;
    return dropped;
}

// Logs once per node that a record of it carried numbers newer than our tables.
void note_unknown_numbers(Zozi& zozi, std::uint32_t node) {
    {
        std::lock_guard lock(zozi.seen_mutex);
        // The size is tested first: once the set is full it takes no more nodes, and nothing
        // further is logged even for a node it lacks. That bounds both the memory and the log. The
        // lock ends with this block, before the line is written.
        if (zozi.unknown_logged.size() >= kUnknownLoggedNodes ||
            !zozi.unknown_logged.insert(node).second)
            return;
    }
    packet_log.info("node {:08x} reports values newer than this program knows; they are left out",
                    node);
}

// The record is taken by value, so the reset happens in a copy and the caller's decoded record
// keeps its numbers.
template <class T>
Result<Json> lenient_json(Zozi& zozi, std::uint32_t node, T record) {
    if (drop_unknown_numbers(record)) note_unknown_numbers(zozi, node);
    return proto::to_json(record);
}

}  // namespace

Result<Json> node_info_json(Zozi& zozi, proto::NodeInfo node) {
    bool dropped = false;
    // Both parts go through |=, which doesn't short-circuit, so an unknown number in the user
    // doesn't keep the position from being checked. The node is noted once for both.
    if (node.user) dropped |= drop_unknown_numbers(*node.user);
    if (node.position) dropped |= drop_unknown_numbers(*node.position);
    if (dropped) note_unknown_numbers(zozi, node.num);
    return proto::node_info_to_json(node);
}

namespace {

// True the second time the (sender, packet id) of a position or telemetry packet comes: an
// answer to our own request reaches the handler from the request and from the pump.
bool repeated_report(Zozi& zozi, const proto::ZoziPacket& packet, std::int32_t port) {
    // Packets with id 0 can't be told apart, so they count as new, as do all other ports; neither
    // is added to the list.
    if ((port != proto::port_number(proto::PortNum::POSITION_APP) &&
         port != proto::port_number(proto::PortNum::TELEMETRY_APP)) ||
        packet.id == 0)
        return false;
    const std::pair key{packet.from, packet.id};
    // Search and insert share one lock, so two copies handled at the same time can't both pass as
    // new.
    std::lock_guard lock(zozi.seen_mutex);
    for (const auto& seen : zozi.seen)
        if (seen == key) return true;
    // The key is kept before the packet is handled, so a report whose handling fails still counts
    // as a repeat when it comes again.
    zozi.seen.push_back(key);
    // The oldest key goes first. A copy that comes after its key was pushed out is handled as new.
    if (zozi.seen.size() > kSeenPackets) zozi.seen.pop_front();
    return false;
}

void emit_telemetry(Zozi& zozi, std::uint32_t num, const Json& data) {
    // The time is when the report is handled, in ms, not the packet's receive time.
    zozi.sink("telemetry", Json{{"num", num}, {"time", zozi.now_ms()}, {"data", data}});
}

// The own position is announced but not stored here; own telemetry is stored first and announced
// only if that worked. A payload that doesn't decode ends this step as a success, so the later
// steps still run.
Status own_report(Zozi& zozi, store::Store* store, std::uint32_t own, std::int32_t port,
                  const proto::Data& data) {
    if (port == proto::port_number(proto::PortNum::POSITION_APP)) {
        auto position = proto::decode_position(data.payload);
        if (!position) return {};
        zozi.sink("selfPosition", VANTREL_TRY_VALUE(lenient_json(zozi, own, *position)));
    } else if (port == proto::port_number(proto::PortNum::TELEMETRY_APP) && store) {
        auto telemetry = proto::decode_telemetry(data.payload);
        if (!telemetry) return {};
        const Json value = proto::telemetry_to_json(*telemetry);
        VANTREL_TRY(store::insert_telemetry(*store, own, value));
        emit_telemetry(zozi, own, value);
    }
    return {};
}

// Collects what this packet tells about its sender into one object for upsert_node. A value the
// packet doesn't give is left out of the object. Positions and telemetry also get rows of their
// own, written before the node row, so a failure there leaves the node row unwritten.
Status node_update(Zozi& zozi, store::Store* store, const proto::ZoziPacket& packet,
                   const Derived& d, std::int32_t port, const proto::Data& data) {
    const std::uint32_t from = packet.from;
    Json node = Json::object();
    // Seconds here, while events and messages use ms: 1700000000500 becomes 1700000000.
    node["lastHeard"] = zozi.now_ms() / 1000;
    if (packet.rx_snr != 0.0f) node["snr"] = snr_json(packet.rx_snr);
    if (d.hops) node["hopsAway"] = *d.hops;
    if (packet.via_mqtt) node["viaMqtt"] = true;
    if (port == proto::port_number(proto::PortNum::POSITION_APP)) {
        auto position = proto::decode_position(data.payload);
        // Both coordinates must be present and not both 0, which is taken as no position. Latitude
        // 0 with a nonzero longitude still passes.
        if (position && position->latitude_i && position->longitude_i &&
            (*position->latitude_i != 0 || *position->longitude_i != 0)) {
            node["position"] = VANTREL_TRY_VALUE(lenient_json(zozi, from, *position));
            // Coordinates come as whole numbers of 1e-7 degrees: 525200000 becomes 52.52.
            if (store)
                VANTREL_TRY(store::insert_position(
                    *store, from, *position->latitude_i * 1e-7, *position->longitude_i * 1e-7,
                    position->altitude, position->precision_bits, store::Change::refresh));
        }
    } else if (port == proto::port_number(proto::PortNum::NODEINFO_APP)) {
        if (auto user = proto::decode_user(data.payload))
            node["user"] = VANTREL_TRY_VALUE(lenient_json(zozi, from, *user));
    } else if (port == proto::port_number(proto::PortNum::TELEMETRY_APP)) {
        if (auto telemetry = proto::decode_telemetry(data.payload)) {
            const Json value = proto::telemetry_to_json(*telemetry);
            // Only telemetry with deviceMetrics changes the node record; other kinds that decode
            // are still stored and announced below.
            if (auto metrics = value.find("deviceMetrics"); metrics != value.end())
                node["deviceMetrics"] = *metrics;
            if (store) {
                VANTREL_TRY(store::insert_telemetry(*store, from, value, store::Change::refresh));
                emit_telemetry(zozi, from, value);
            }
        }
    }
    // The node event is built from the stored row, so without a store there is nothing to
    // announce.
    if (!store) return {};
    auto row = VANTREL_TRY_VALUE(store::upsert_node(*store, from, node, store::NodeUpdate::heard));
    zozi.sink("node", store::node_row_text(row));
    return {};
}

Status receive_text(Zozi& zozi, store::Store* store, std::uint32_t own,
                    const proto::ZoziPacket& packet, const Derived& d, const proto::Data& data) {
    store::StoredMessage m;
    m.conv = packet_conversation_key(packet.from, packet.to, packet.channel, own);
    m.packet_id = packet.id;
    m.from_node = packet.from;
    m.to_node = packet.to;
    m.channel = packet.channel;
    // The payload bytes needn't be valid UTF-8, but the text goes on into JSON, which must be.
    m.text = utf8::decode_lossy(
        std::string_view(reinterpret_cast<const char*>(data.payload.data()), data.payload.size()));
    m.time = received_at(zozi, packet);
    m.status = "received";
    m.snr = d.snr;
    m.rssi = d.rssi;
    m.hops = d.hops;
    m.via_mqtt = packet.via_mqtt;
    m.pki = packet.pki_encrypted;
    m.reply_id = data.reply_id;
    // Any nonzero number sets the flag; the number itself isn't kept.
    m.emoji = data.emoji != 0;
    return receive_message(zozi, store, std::move(m));
}

// Codes outside 0 to 9 and 32 to 39 become 0, which routing_answer reads as no error: 5 stays 5,
// 12 becomes 0. A new code has to be let through here before it can count as an error.
std::int32_t routing_code(std::int32_t reason) {
    return (reason >= 0 && reason <= 9) || (reason >= 32 && reason <= 39) ? reason : 0;
}

std::string code_name(std::int32_t code) {
    // A code without a name in the table still gets a text, from routing_error_label.
    if (auto name = proto::routing_error_name(code)) return std::string(*name);
    return proto::routing_error_label(code);
}

// Finds the delivery record of an earlier packet through request_id and adds one event to it. With
// code 0 the sender decides the kind: the own node means repeated, the addressee confirmed, any
// other node ack. Other codes give an error, apart from the broadcast case below.
Status routing_answer(Zozi& zozi, store::Store* store, std::uint32_t own,
                      const proto::ZoziPacket& packet, const Derived& d, const proto::Data& data) {
    const std::uint32_t id = data.request_id;
    if (id == 0 || !store) return {};
    auto routing = proto::decode_routing(data.payload);
    if (!routing || routing->variant.index() != proto::Routing::error_reason) return {};
    const std::int32_t code =
        routing_code(std::get<proto::Routing::error_reason>(routing->variant));
    auto record = VANTREL_TRY_VALUE(delivery::load_delivery(*store, id));
    // Without a record there is nothing to add an event to, so only the message's status can
    // change.
    if (!record) return fail_message_by_routing(zozi, *store, id, code);

    delivery::DeliveryEvent event;
    event.t = static_cast<std::int64_t>(zozi.now_ms());
    const std::uint32_t from = packet.from;
    if (code == 0) {
        if (from == own) {
            event.kind = delivery::DeliveryKind::repeated;
        } else if (from == record->to_node) {
            event.kind = delivery::DeliveryKind::confirmed;
            event.by = from;
            event.hops = d.hops;
            event.relay = packet.relay_node;
            event.via = delivery::resolve_relay_node(*store, own, packet.relay_node);
            event.snr = d.snr;
            event.rssi = d.rssi;
        } else {
            event.kind = delivery::DeliveryKind::ack;
            event.by = from;
            event.hops = d.hops;
        }
    } else if (record->to_node == proto::kBroadcastNode && from == own &&
               (code == 3 || code == 5)) {
        // A broadcast has no addressee that could confirm it, so codes 3 and 5 from the own node
        // make the message unconfirmed rather than failed. The status is set before the event is
        // recorded; if setting it fails, no event is written.
        auto updated = VANTREL_TRY_VALUE(store::set_message_status(
            *store, id, "unconfirmed",
            "Sent, but no other radio repeated it, so there's no confirmation anyone heard it"));
        if (updated) zozi.sink("status", store::message_text(*updated));
        event.kind = delivery::DeliveryKind::no_confirmation;
        event.code = code_name(code);
        event.by = from;
        event.detail = "noRepeat";
    } else {
        event.kind = delivery::DeliveryKind::error;
        event.code = code_name(code);
        event.by = from;
        event.hops = d.hops;
    }
    return delivery::record_delivery_event(zozi.sink, *store, own, id, std::move(event));
}

}  // namespace

Status receive_message(Zozi& zozi, store::Store* store, store::StoredMessage message) {
    if (!store) {
        zozi.sink("message", store::message_text(message));
        return {};
    }
    auto stored = VANTREL_TRY_VALUE(store::insert_message(*store, message));
    // The event is built from the returned row, not from the argument, so it carries what the
    // store filled in.
    if (stored) zozi.sink("message", store::message_text(*stored));
    return {};
}

std::int64_t received_at(const Zozi& zozi, const proto::ZoziPacket& packet) {
    // Widened before the multiplication, as the product doesn't fit 32 bits: 1700000000 s becomes
    // 1700000000000 ms.
    if (packet.rx_time && *packet.rx_time != 0) return std::int64_t{*packet.rx_time} * 1000;
    return static_cast<std::int64_t>(zozi.now_ms());
}

Status handle_packet_as(Zozi& zozi, std::uint32_t own, const proto::ZoziPacket& packet) {
    const auto* data = std::get_if<proto::Data>(&packet.payload_variant);
    if (!data) return {};
    // The shared pointer keeps this store alive until the call ends, even if another becomes
    // current meanwhile; the steps get only the raw pointer.
    const std::shared_ptr<store::Store> held = current_store(*zozi.history);
    store::Store* store = held.get();
    // A port number the table lacks becomes 0 and ends in the default branch, but its sender's
    // node row is still updated and the receipt keeps the number as received.
    const std::int32_t port = proto::port_num_from_i32(data->portnum) ? data->portnum : 0;
    // This comes before any step that writes, so a repeat adds no second receipt, row or event.
    if (repeated_report(zozi, packet, port)) return {};
    const Derived d = derive(packet);
    const std::uint32_t from = packet.from;

    if (from == own) VANTREL_TRY(own_report(zozi, store, own, port, *data));
    // Receipts are for packets addressed to this very node, so broadcasts get none. Routing
    // answers are left out too, since they report on our own packets.
    if (packet.to == own && from != own && from != 0 &&
        port != proto::port_number(proto::PortNum::ROUTING_APP) && store) {
        VANTREL_TRY(store::insert_receipt(*store, packet.id, from, zozi.now_ms(), data->portnum,
                                          packet.pki_encrypted, d.snr, d.hops));
    }
    if (from != own && from != 0) VANTREL_TRY(node_update(zozi, store, packet, d, port, *data));

    switch (port) {
        case proto::port_number(proto::PortNum::TEXT_MESSAGE_APP):
            return receive_text(zozi, store, own, packet, d, *data);
        case proto::port_number(proto::PortNum::ROUTING_APP):
            return routing_answer(zozi, store, own, packet, d, *data);
        case proto::port_number(proto::PortNum::WAYPOINT_APP):
            if (auto waypoint = proto::decode_as<proto::Waypoint>(data->payload))
                return handle_waypoint(zozi, from, packet.channel, *waypoint, store);
            return {};
        case proto::port_number(proto::PortNum::STORE_FORWARD_APP):
            if (auto message = proto::decode_store_and_forward(data->payload))
                return handle_store_forward(zozi, packet, *message, own, store);
            return {};
        default:
            return {};
    }
}

runtime::Task<Status> handle_zozi_packet(std::shared_ptr<Zozi> zozi,
                                         std::shared_ptr<radio::Session> session,
                                         proto::ZoziPacket packet) {
    // Tested before the await, so a packet that would be ignored anyway costs no lookup of the own
    // number.
    if (!std::holds_alternative<proto::Data>(packet.payload_variant)) co_return Status{};
    const std::uint32_t own = (co_await radio::session_own_node_num(session)).value_or(0);
    co_return handle_packet_as(*zozi, own, packet);
}

// --- delivery records ---

Status fail_message_by_routing(Zozi& zozi, store::Store& store, std::uint32_t packet_id,
                               std::int32_t code) {
    // Code 0 reports no error, so the message keeps its status.
    if (code == 0) return {};
    auto updated = VANTREL_TRY_VALUE(
        store::set_message_status(store, packet_id, "failed", radio::routing_error_text(code)));
    if (updated) zozi.sink("status", store::message_text(*updated));
    return {};
}

}  // namespace vantrel::zozi
