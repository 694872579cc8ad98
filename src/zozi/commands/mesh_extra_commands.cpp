#include "zozi/commands/mesh_extra_commands.h"

#include <algorithm>
#include <chrono>

#include "json/json_text.h"
#include "proto/engine.h"
#include "proto/json_read.h"
#include "proto/json_write_records.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/gpio.h"
#include "radio/requests.h"
#include "zozi/waypoint.h"

namespace vantrel::zozi {

namespace {

constexpr std::uint32_t kHighestPin = 63;
constexpr auto kGpioReadTimeout = std::chrono::seconds(20);
constexpr std::size_t kWaypointNameBytes = 30;
constexpr std::size_t kWaypointDescriptionBytes = 100;

}  // namespace

runtime::Task<Status> send_app_packet(proto::Bytes payload, std::int32_t port, std::uint32_t to,
                                      std::uint32_t channel, bool want_ack,
                                      std::shared_ptr<radio::Session> session) {
    const std::uint32_t hop = co_await radio::session_hop_limit(session);
    proto::ZoziPacket packet =
        radio::request_packet(to, channel, hop, port, std::move(payload), false);
    packet.id = radio::new_request_id();
    packet.want_ack = want_ack;
    auto sent = radio::send_packet(std::move(session), std::move(packet));
    co_return co_await std::move(sent);
}

// --- store-and-forward ---

Json store_forward_routers(Zozi& zozi) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
    {
        std::lock_guard lock(zozi.routers_mutex);
        entries.assign(zozi.routers.begin(), zozi.routers.end());
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (const auto& [node, heard] : entries) out.push_back(Json{{"heard", heard}, {"node", node}});
    return out;
}

runtime::Task<Status> store_forward_request(std::shared_ptr<radio::Radio> radio,
                                            std::uint32_t router, std::uint32_t channel,
                                            std::uint32_t minutes) {
    VANTREL_CO_TRY(radio::one_node(router));
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    auto sent = send_app_packet(proto::encode_store_forward_history_request(minutes),
                                proto::port_number(proto::PortNum::STORE_FORWARD_APP), router, channel, true, std::move(session));
    co_return co_await std::move(sent);
}

// --- waypoints ---

std::string waypoint_row_text(const store::StoredWaypoint& row) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_u32_field(w, "id", row.id);
    json::json_write_u32_field(w, "fromNode", row.from_node);
    json::json_write_u32_field(w, "channel", row.channel);
    w.key("waypoint");
    json::write_json_value(w, row.waypoint);
    json::json_write_i64_field(w, "updated", row.updated);
    w.end_object();
    return out;
}

Result<JsonText> list_waypoints(Zozi& zozi) {
    auto store = current_store(*zozi.history);
    if (!store) return fail(std::string(kHistoryNotOpenText));
    auto rows = VANTREL_TRY_VALUE(store::load_waypoints(*store));
    std::string out = "[";
    for (const auto& row : rows) {
        if (out.size() > 1) out += ',';
        out += waypoint_row_text(row);
    }
    out += ']';
    return JsonText{std::move(out)};
}

runtime::Task<Result<JsonText>> waypoint_send(std::shared_ptr<Zozi> zozi,
                                              std::shared_ptr<radio::Radio> radio,
                                              std::uint32_t channel,
                                              std::optional<std::uint32_t> to, Json waypoint_json) {
    std::string failed_field;
    auto read = proto::read_json_as<proto::Waypoint>(waypoint_json, proto::ReadTexts::Messages,
                                                     &failed_field);
    if (!read) co_return proto::named_read_failure("waypoint", failed_field, std::move(read).error());
    proto::Waypoint waypoint = std::move(*read);
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    auto asking = radio::require_own_node_num(session);
    VANTREL_CO_TRY_ASSIGN(own, co_await std::move(asking));
    if (!waypoint.latitude_i || !waypoint.longitude_i)
        co_return fail("A waypoint needs a position");
    if (waypoint.name.size() > kWaypointNameBytes)
        co_return fail("The name is too long (30 bytes at most)");
    if (waypoint.description.size() > kWaypointDescriptionBytes)
        co_return fail("The description is too long (100 bytes at most)");
    if (waypoint.id == 0) waypoint.id = radio::new_request_id();
    if (to) VANTREL_CO_TRY(radio::one_node_or_everyone(*to));

    auto sent = send_app_packet(proto::encode_as(waypoint), proto::port_number(proto::PortNum::WAYPOINT_APP),
                                to.value_or(proto::kBroadcastNode), channel, true, session);
    VANTREL_CO_TRY(co_await std::move(sent));

    store::StoredWaypoint row{waypoint.id, own, channel, proto::waypoint_to_json(waypoint),
                              static_cast<std::int64_t>(zozi->now_ms())};
    if (auto store = current_store(*zozi->history))
        VANTREL_CO_TRY(store::upsert_waypoint(*store, row));
    zozi->sink("waypoint", store::waypoint_row_to_json(row));
    co_return JsonText{waypoint_row_text(row)};
}

runtime::Task<Status> waypoint_delete(std::shared_ptr<Zozi> zozi,
                                      std::shared_ptr<radio::Radio> radio, std::uint32_t id) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    auto store = current_store(*zozi->history);
    if (!store) co_return fail(std::string(kHistoryNotOpenText));
    VANTREL_CO_TRY_ASSIGN(found, find_waypoint_row(*store, id));
    if (!found) co_return fail("No such waypoint");
    const store::StoredWaypoint row = std::move(*found);
    VANTREL_CO_TRY_ASSIGN(waypoint, proto::waypoint_from_json(row.waypoint));
    waypoint.expire = 1;  // long past: every radio drops it

    auto sent = send_app_packet(proto::encode_as(waypoint), proto::port_number(proto::PortNum::WAYPOINT_APP), proto::kBroadcastNode,
                                row.channel, true, session);
    VANTREL_CO_TRY(co_await std::move(sent));
    VANTREL_CO_TRY(store::delete_waypoint(*store, id));
    zozi->sink("waypoint", Json{{"deleted", true}, {"id", id}});
    co_return Status{};
}

// --- remote GPIO ---

runtime::Task<Status> gpio_ready(std::shared_ptr<radio::Radio> radio) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    auto found = radio::find_gpio_channel(std::move(session));
    VANTREL_CO_TRY(co_await std::move(found));
    co_return Status{};
}

runtime::Task<Status> gpio_write(std::shared_ptr<radio::Radio> radio, std::uint32_t node,
                                 std::uint32_t pin, std::uint32_t value) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    if (pin > kHighestPin)
        co_return fail("GPIO " + std::to_string(pin) + " doesn't exist (0 to 63)");
    if (value > 1) co_return fail("A pin is set to 0 or 1, not " + std::to_string(value));
    const std::uint64_t mask = std::uint64_t{1} << pin;
    const std::uint64_t bits = std::uint64_t{value} << pin;
    co_return co_await radio::gpio_write_pins(std::move(session), node, mask, bits);
}

runtime::Task<Result<std::uint64_t>> gpio_read(std::shared_ptr<radio::Radio> radio,
                                               std::uint32_t node, std::uint64_t mask) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    co_return co_await radio::gpio_read_pins(std::move(session), node, mask, kGpioReadTimeout);
}

void register_mesh_extra_commands(app::CommandTable& table) {
    using app::Arg;
    using app::OptArg;
    using app::State;
    using radio::Radio;
    table.sync(
        "store_forward_routers",
        [](std::shared_ptr<Zozi> zozi) { return store_forward_routers(*zozi); },
        State<Zozi>{"zozi"});
    table.async(
        "store_forward_request",
        [](std::shared_ptr<Zozi>, std::shared_ptr<Radio> radio, std::uint32_t router,
           std::uint32_t channel, std::uint32_t minutes) {
            return store_forward_request(std::move(radio), router, channel, minutes);
        },
        State<Zozi>{"zozi"}, State<Radio>{"radio"}, Arg<std::uint32_t>{"router"},
        Arg<std::uint32_t>{"channel"}, Arg<std::uint32_t>{"minutes"});
    table.sync(
        "waypoints", [](std::shared_ptr<Zozi> zozi) { return list_waypoints(*zozi); },
        State<Zozi>{"zozi"});
    table.async(
        "waypoint_send",
        [](std::shared_ptr<Zozi> zozi, std::shared_ptr<Radio> radio, std::uint32_t channel,
           std::optional<std::uint32_t> to, Json waypoint) {
            return waypoint_send(std::move(zozi), std::move(radio), channel, to,
                                 std::move(waypoint));
        },
        State<Zozi>{"zozi"}, State<Radio>{"radio"}, Arg<std::uint32_t>{"channel"},
        OptArg<std::uint32_t>{"to"}, Arg<Json>{"waypoint"});
    table.async(
        "waypoint_delete",
        [](std::shared_ptr<Zozi> zozi, std::shared_ptr<Radio> radio, std::uint32_t id) {
            return waypoint_delete(std::move(zozi), std::move(radio), id);
        },
        State<Zozi>{"zozi"}, State<Radio>{"radio"}, Arg<std::uint32_t>{"id"});
    table.async(
        "gpio_ready", [](std::shared_ptr<Radio> radio) { return gpio_ready(std::move(radio)); },
        State<Radio>{"radio"});
    table.async(
        "gpio_write",
        [](std::shared_ptr<Radio> radio, std::uint32_t node, std::uint32_t pin,
           std::uint32_t value) { return gpio_write(std::move(radio), node, pin, value); },
        State<Radio>{"radio"}, Arg<std::uint32_t>{"node"}, Arg<std::uint32_t>{"pin"},
        Arg<std::uint32_t>{"value"});
    table.async(
        "gpio_read",
        [](std::shared_ptr<Radio> radio, std::uint32_t node, app::U64Digits mask) {
            return gpio_read(std::move(radio), node, mask.value);
        },
        State<Radio>{"radio"}, Arg<std::uint32_t>{"node"}, Arg<app::U64Digits>{"mask"});
}

}  // namespace vantrel::zozi
