/*
 * Takes the radio's messages off the queue one at a time and turns them into history rows and sink
 * events. Each message with a payload first refreshes the listening row if that is due. Packets
 * are then counted, announced as heard and passed to handle_zozi_packet, while node records, queue
 * reports and the own node number have steps of their own. my_info opens the radio's store, which
 * the other steps look up through current_store; node records and queue reports that find no store
 * are dropped. A failed step is logged or passed over, and the loop goes on.
 */
#include "zozi/pump.h"

#include <cmath>
#include <string>

#include "delivery/delivery.h"
#include "log/log.h"
#include "proto/json_write.h"
#include "proto/ports.h"
#include "store/records.h"
#include "store/store.h"
#include "util/int_text.h"
#include "util/text.h"
#include "util/utf8.h"
#include "zozi/packet.h"

namespace vantrel::zozi {

namespace {

const log::Target pump_log{"vantrel_zozi_lib::zozi"};

// Values the packet doesn't give are written as null rather than left out, so each heard event has
// the same members.
Json heard_data(const proto::ZoziPacket& packet) {
    Json heard = Json::object();
    heard["from"] = packet.from;
    heard["snr"] = packet.rx_snr != 0.0f && std::isfinite(packet.rx_snr)
                       ? store::float_json(packet.rx_snr)
                       : Json(nullptr);
    heard["rssi"] = packet.rx_rssi && *packet.rx_rssi != 0 ? Json(*packet.rx_rssi) : Json(nullptr);
    // The comparison comes before the subtraction because the unsigned result would wrap: start 2
    // and limit 5 would give 4294967293.
    heard["hops"] = packet.hop_start != 0 && packet.hop_start >= packet.hop_limit
                        ? Json(packet.hop_start - packet.hop_limit)
                        : Json(nullptr);
    heard["port"] = nullptr;
    heard["seq"] = nullptr;
    if (const auto* data = std::get_if<proto::Data>(&packet.payload_variant)) {
        heard["port"] = data->portnum;
        if (data->portnum == proto::port_number(proto::PortNum::RANGE_TEST_APP)) {
            const std::string_view bytes(reinterpret_cast<const char*>(data->payload.data()),
                                         data->payload.size());
            if (auto seq = range_test_seq(bytes)) heard["seq"] = *seq;
        }
    }
    heard["viaMqtt"] = packet.via_mqtt;
    return heard;
}

void refresh_listening(Zozi& zozi) {
    const std::uint64_t now = zozi.now_ms();
    const auto refresh = static_cast<std::uint64_t>(zozi.timing.listening_refresh.count());
    // Touches at most once per refresh period. If the clock steps back, the unsigned difference
    // wraps to a huge number and the row is touched at once.
    if (now - zozi.listening_touched.load() <= refresh) return;
    auto store = current_store(*zozi.history);
    if (!store) return;
    // Set only when a store is open, so messages without one don't use up the period. The result
    // of the touch is ignored, so one that fails is tried again only after another full period.
    zozi.listening_touched.store(now);
    (void)store::listening_touch(*store, static_cast<std::int64_t>(now));
}

void my_info(Zozi& zozi, std::uint32_t node) {
    auto store = open_radio_store(*zozi.history, node);
    if (!store) return;
    (void)store::listening_begin(*store, static_cast<std::int64_t>(zozi.now_ms()));
    // Sent last, so whoever reacts to it finds the store already open.
    zozi.sink("history", Json{{"node", node}});
}

void node_info(Zozi& zozi, const proto::NodeInfo& node) {
    auto store = current_store(*zozi.history);
    if (!store) return;
    // Unknown enum numbers are reset on the way to JSON, so they don't keep the node from being
    // stored. Any failure in this function ends it without an event.
    auto info = node_info_json(zozi, node);
    if (!info) return;
    auto row = store::upsert_node(*store, node.num, *info, store::NodeUpdate::record);
    if (!row) return;
    zozi.sink("node", store::node_row_text(*row));
}

// Turns a queue report into the next delivery event, judged by the events already recorded. With
// res 0, the first report gives queued, the second transmitted and later ones retry; a nonzero res
// gives refused whatever came before.
runtime::Task<void> queue_report(Zozi& zozi, std::shared_ptr<radio::Session> session,
                                 proto::QueueStatus status) {
    // Id 0 names no packet, so there is no record to look for.
    if (status.zozi_packet_id == 0) co_return;
    auto store = current_store(*zozi.history);
    if (!store) co_return;
    const std::uint32_t own = (co_await radio::session_own_node_num(session)).value_or(0);
    bool queued = false;
    bool transmitted = false;
    // A record that is missing or can't be read counts as one without events.
    if (auto record = delivery::load_delivery(*store, status.zozi_packet_id); record && *record) {
        for (const auto& e : (*record)->events) {
            queued |= e.kind == delivery::DeliveryKind::queued;
            transmitted |= e.kind == delivery::DeliveryKind::transmitted;
        }
    }
    using Kind = delivery::DeliveryKind;
    const Kind kind = status.res != 0 ? Kind::refused
                      : !queued       ? Kind::queued
                      : !transmitted  ? Kind::transmitted
                                      : Kind::retry;
    delivery::DeliveryEvent event;
    event.t = static_cast<std::int64_t>(zozi.now_ms());
    event.kind = kind;
    if (status.res != 0) event.code = std::to_string(status.res);
    event.free = status.free;
    event.max = status.maxlen;
    if (auto recorded = delivery::record_delivery_event(zozi.sink, *store, own,
                                                        status.zozi_packet_id, std::move(event));
        !recorded)
        pump_log.warn("delivery: {}", recorded.message());
}

}  // namespace

std::optional<std::uint32_t> range_test_seq(std::string_view payload) {
    const std::string text = utf8::decode_lossy(payload);
    // trimmed points into text, so text has to stay in scope until the number is parsed.
    const std::string_view trimmed = trim(text);
    // "seq 12" gives 12. A bare "seq " is trimmed to three characters and fails here, as does
    // "sequence", whose fourth character isn't a space.
    if (trimmed.size() < 4 || trimmed.substr(0, 4) != "seq ") return std::nullopt;
    auto number = parse_u32(trim(trimmed.substr(4)));
    if (!number) return std::nullopt;
    return *number;
}

runtime::Task<void> pump_message(Zozi& zozi, std::shared_ptr<Zozi> shared,
                                 std::shared_ptr<radio::Session> session,
                                 proto::FromRadio message) {
    // Index 0 is the empty variant; such a message doesn't even refresh the listening row.
    if (message.payload_variant.index() == 0) co_return;
    refresh_listening(zozi);
    switch (message.payload_variant.index()) {
        case proto::FromRadio::packet: {
            auto& packet = std::get<proto::FromRadio::packet>(message.payload_variant);
            const std::uint32_t own = (co_await radio::session_own_node_num(session)).value_or(0);
            // The own node's packets and those without a sender are neither counted nor announced
            // as heard, but they are still handled below.
            if (packet.from != own && packet.from != 0) {
                {
                    // The lock covers the counting only and is released before the sink runs and
                    // before the next await.
                    std::lock_guard lock(zozi.stats_mutex);
                    count_packet(zozi.stats, packet, zozi.now_ms(), zozi.timing);
                }
                zozi.sink("heard", heard_data(packet));
            }
            // The packet is moved away here, so everything that reads it must come earlier.
            auto handled = handle_zozi_packet(std::move(shared), session, std::move(packet));
            if (auto status = co_await std::move(handled); !status)
                pump_log.warn("packet: {}", status.message());
            break;
        }
        case proto::FromRadio::my_info:
            my_info(zozi, std::get<proto::FromRadio::my_info>(message.payload_variant).my_node_num);
            break;
        case proto::FromRadio::node_info:
            node_info(zozi, std::get<proto::FromRadio::node_info>(message.payload_variant));
            break;
        case proto::FromRadio::queueStatus: {
            auto report = queue_report(
                zozi, session, std::get<proto::FromRadio::queueStatus>(message.payload_variant));
            co_await std::move(report);
            break;
        }
        default:
            break;
    }
}

runtime::Task<void> radio_event_pump(radio::PumpQueue::Receiver queue, std::shared_ptr<Zozi> zozi,
                                     std::shared_ptr<radio::Session> session) {
    while (auto message = co_await queue.recv()) {
        // The step gets a plain reference as well as a share; the reference stays valid because
        // this coroutine holds its own share while it waits. Awaiting each step keeps messages in
        // their order of arrival.
        auto step = pump_message(*zozi, zozi, session, std::move(*message));
        co_await std::move(step);
    }
}

}  // namespace vantrel::zozi
