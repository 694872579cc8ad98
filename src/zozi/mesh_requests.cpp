/*
 * Asks one node for a traceroute, telemetry or its position and waits for the answer. Each request
 * is a coroutine that sends through radio::request_with_answer and ends with its failure if no
 * answer comes. A traceroute is decoded here, stored and announced, while telemetry and position
 * answers go through handle_zozi_packet, and telemetry is then also decoded for the caller.
 */
#include "zozi/mesh_requests.h"

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "proto/json_write_records.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "store/store.h"
#include "store/tracks.h"
#include "util/text.h"
#include "zozi/packet.h"

namespace vantrel::zozi {

namespace {

Json snr_list(const std::vector<std::int32_t>& quarters) {
    Json out = Json::array();
    // An unknown reading becomes null rather than being left out, so the other entries keep their
    // index. For example, 22 becomes 5.5 and -128 becomes null.
    for (std::int32_t q : quarters)
        out.push_back(q == -128 ? Json(nullptr) : Json(static_cast<double>(q) * 0.25));
    return out;
}

// Null when the packet holds another payload variant. The pointer looks into packet and is valid
// only as long as that packet is.
const proto::Data* decoded_of(const proto::ZoziPacket& packet) {
    return std::get_if<proto::ZoziPacket::decoded>(&packet.payload_variant);
}

}  // namespace

runtime::Duration traceroute_timeout(std::uint32_t hop_limit) {
    // Three hops give 10 * 3 + 20 = 50 s. The hop limit is widened before the product so that a
    // large value can't wrap in 32 bits.
    return std::chrono::seconds(10 * std::int64_t{hop_limit} + 20);
}

Json traceroute_json(std::uint32_t from, std::uint32_t to, const proto::RouteDiscovery& route,
                     std::int64_t time) {
    Json out = Json::object();
    out["from"] = from;
    out["to"] = to;
    out["towards"] = route.route;
    out["snrTowards"] = snr_list(route.snr_towards);
    out["back"] = route.route_back;
    out["snrBack"] = snr_list(route.snr_back);
    out["time"] = time;
    return out;
}

proto::Telemetry telemetry_request(std::string_view kind) {
    proto::Telemetry t;
    t.time = 0;
    // The variant that is set, with empty metrics, names the wanted report; a misspelt kind asks
    // for device metrics without an error.
    if (kind == "environment")
        t.variant = proto::EnvironmentMetrics{};
    else if (kind == "air_quality" || kind == "airquality")
        t.variant = proto::AirQualityMetrics{};
    else if (kind == "power")
        t.variant = proto::PowerMetrics{};
    else if (kind == "local_stats" || kind == "localstats")
        t.variant = proto::LocalStats{};
    else
        t.variant = proto::DeviceMetrics{};
    return t;
}

runtime::Task<Result<Json>> request_traceroute(std::shared_ptr<Zozi> mesh,
                                               std::shared_ptr<radio::Session> session,
                                               std::uint32_t node) {
    const std::uint32_t hop_limit = co_await radio::session_hop_limit(session);
    auto asking =
        radio::request_with_answer(session, proto::port_number(proto::PortNum::TRACEROUTE_APP),
                                   node, 0, proto::Bytes{}, traceroute_timeout(hop_limit));
    VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
    const proto::Data* data = decoded_of(answer);
    if (!data) co_return fail("The answer from " + node_id_text(node) + " held no readable data");
    auto route = proto::decode_as<proto::RouteDiscovery>(data->payload);
    if (!route.ok())
        co_return fail(node_id_text(node) + " sent a traceroute answer that can't be read",
                       route.error().text());
    // When the own number isn't known, the result carries 0 as its "from" rather than losing an
    // answer that has already arrived.
    const std::uint32_t own = (co_await radio::session_own_node_num(session)).value_or(0);
    const auto now = static_cast<std::int64_t>(mesh->now_ms());
    Json result = traceroute_json(own, node, *route, now);
    // Storing comes before announcing, so a failed insert ends the task and no event is sent. With
    // no open store the insert is skipped, and the result is still announced and returned.
    if (auto store = current_store(*mesh->history))
        VANTREL_CO_TRY(store::insert_traceroute(*store, node, now, result));
    mesh->sink("traceroute", result);
    co_return result;
}

runtime::Task<Result<proto::Telemetry>> request_node_telemetry(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, std::string kind,
    std::uint32_t node, std::uint32_t channel) {
    auto asking = radio::request_with_answer(
        session, proto::port_number(proto::PortNum::TELEMETRY_APP), node, channel,
        proto::encode_as(telemetry_request(kind)), kAnswerTimeout);
    VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
    // The handler gets a clone because answer is still decoded below. A failure in handling ends
    // the request before that.
    auto handling = handle_zozi_packet(mesh, session, proto::clone_zozi_packet(answer));
    VANTREL_CO_TRY(co_await std::move(handling));
    const proto::Data* data = decoded_of(answer);
    if (!data) co_return fail("The answer from " + node_id_text(node) + " held no readable data");
    auto telemetry = proto::decode_telemetry(data->payload);
    if (!telemetry.ok())
        co_return fail(node_id_text(node) + " sent telemetry that can't be read",
                       telemetry.error().text());
    co_return std::move(*telemetry);
}

runtime::Task<Status> request_node_position(std::shared_ptr<Zozi> mesh,
                                            std::shared_ptr<radio::Session> session,
                                            std::uint32_t node) {
    auto asking =
        radio::request_with_answer(session, proto::port_number(proto::PortNum::POSITION_APP), node,
                                   0, proto::encode_as(proto::Position{}), kAnswerTimeout);
    VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
    // Nothing reads the answer after this, so it is moved rather than cloned; the caller gets the
    // handler's status, not the position.
    auto handling = handle_zozi_packet(mesh, session, std::move(answer));
    co_return co_await std::move(handling);
}

std::string telemetry_json_string(const proto::Telemetry& telemetry) {
    std::string out;
    proto::telemetry_to_json_text(telemetry, out);
    return out;
}

}  // namespace vantrel::zozi
