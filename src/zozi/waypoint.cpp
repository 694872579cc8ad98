// Waypoints: received ones (with their owner's lock and their expiry), the list, and sending
// and deleting our own, each stored in the open store and announced on "waypoint".
#include "zozi/waypoint.h"

#include <string>
#include <utility>

#include "json/json_integer.h"
#include "json/json_text.h"
#include "proto/engine.h"
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/json_write_records.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "store/records.h"
#include "store/store.h"
#include "zozi/send.h"

namespace vantrel::zozi {

namespace {

// Keeps waypoints as rows found by id, each holding the waypoint as JSON that the lock check and
// the deletion read back. A received waypoint passes the lock, then the expiry, and is then stored
// or deleted. Our own go to the radio first and reach the store only when sending succeeded. In
// both directions the event comes last, so a failed store operation announces nothing.
constexpr std::size_t kWaypointNameBytes = 30;
// Like the name's limit, this counts bytes and not characters: 50 two-byte letters fill it, as 15
// fill the name.
constexpr std::size_t kWaypointDescriptionBytes = 100;

// A stored waypoint locked to a node other than `from`.
bool locked_against(const store::StoredWaypoint& row, std::uint32_t from) {
    const Json* locked = vantrel::json::json_member(row.waypoint, "lockedTo");
    if (!locked) return false;
    // A lock that is missing, unreadable or 0 holds nobody back. With lockedTo 5, node 7 is
    // refused and node 5 is let through.
    const auto l = vantrel::json::read_json_integer<std::uint64_t>(*locked).value;
    return l && *l != 0 && *l != from;
}

}  // namespace

// Loads all rows and scans them for the id. An empty optional means there is no such row, while an
// error means the rows couldn't be loaded; callers treat the two differently.
Result<std::optional<store::StoredWaypoint>> find_waypoint_row(store::Store& store,
                                                               std::uint32_t id) {
    auto rows = VANTREL_TRY_VALUE(store::load_waypoints(store));
    for (auto& row : rows)
        if (row.id == id) return std::optional<store::StoredWaypoint>(std::move(row));
    return std::optional<store::StoredWaypoint>();
}

Status handle_waypoint(Zozi& zozi, std::uint32_t from, std::uint32_t channel,
                       const proto::Waypoint& waypoint, store::Store* store) {
    // Without a store there is no earlier row to hold a lock, so the waypoint is only announced.
    if (!store) {
        zozi.sink("waypoint", Json{{"id", waypoint.id},
                                   {"fromNode", from},
                                   {"channel", channel},
                                   {"waypoint", proto::waypoint_to_json(waypoint)}});
        return {};
    }
    auto row = VANTREL_TRY_VALUE(find_waypoint_row(*store, waypoint.id));
    // The lock comes from the stored row, not from the arriving waypoint, so a new version can't
    // lift it by leaving it out. This has to stand before the expiry, or an expired copy from
    // another node would delete a locked waypoint. A refusal is silent and counts as success.
    if (row && locked_against(*row, from)) return {};
    const std::uint64_t now = zozi.now_ms();
    // The clock is in milliseconds and expire in seconds: expire 1700 is reached at 1700000, not
    // at 1699999. 0 means no expiry. The deletion is announced whether or not a row was found.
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
    if (!store) return history_not_open(*zozi.history);
    auto rows = VANTREL_TRY_VALUE(store::load_waypoints(*store));
    std::string out = "[";
    for (const auto& row : rows) {
        // The opening bracket is one character, so a longer text already holds a row and needs a
        // comma; no rows give "[]".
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
    if (!read)
        co_return proto::named_read_failure("waypoint", failed_field, std::move(read).error());
    proto::Waypoint waypoint = std::move(*read);
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    // Our node number becomes the row's sender. It is asked for before sending, so a failure here
    // leaves nothing sent.
    auto asking = radio::require_own_node_num(session);
    VANTREL_CO_TRY_ASSIGN(own, co_await std::move(asking));
    if (!waypoint.latitude_i || !waypoint.longitude_i)
        co_return fail("A waypoint needs a position");
    if (waypoint.name.size() > kWaypointNameBytes)
        co_return fail("The name is too long (30 bytes at most)");
    if (waypoint.description.size() > kWaypointDescriptionBytes)
        co_return fail("The description is too long (100 bytes at most)");
    // Set before encoding, so that the packet, the row and the answer carry the same id. An id
    // given by the caller is kept, which lets a changed waypoint replace its stored row.
    if (waypoint.id == 0) waypoint.id = radio::new_request_id();
    if (to) VANTREL_CO_TRY(radio::one_node_or_everyone(*to));

    auto sent = send_app_packet(proto::encode_as(waypoint),
                                proto::port_number(proto::PortNum::WAYPOINT_APP),
                                to.value_or(proto::kBroadcastNode), channel, session);
    VANTREL_CO_TRY(co_await std::move(sent));

    store::StoredWaypoint row{waypoint.id, own, channel, proto::waypoint_to_json(waypoint),
                              static_cast<std::int64_t>(zozi->now_ms())};
    // The store is looked up only now, since it may have opened or closed during the waits above.
    // Having none is no error: the waypoint is out and is still announced. A failed write does
    // return an error, although the packet has been sent.
    if (auto store = current_store(*zozi->history))
        VANTREL_CO_TRY(store::upsert_waypoint(*store, row));
    zozi->sink("waypoint", store::waypoint_row_to_json(row));
    co_return JsonText{waypoint_row_text(row)};
}

runtime::Task<Status> waypoint_delete(std::shared_ptr<Zozi> zozi,
                                      std::shared_ptr<radio::Radio> radio, std::uint32_t id) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    // Unlike sending, this needs an open store, as the packet is rebuilt from the row. The handle
    // is kept across the send, so the row is deleted from the store it was found in even if
    // another becomes current.
    auto store = current_store(*zozi->history);
    if (!store) co_return history_not_open(*zozi->history);
    VANTREL_CO_TRY_ASSIGN(found, find_waypoint_row(*store, id));
    if (!found) co_return fail("No such waypoint");
    const store::StoredWaypoint row = std::move(*found);
    VANTREL_CO_TRY_ASSIGN(waypoint, proto::waypoint_from_json(row.waypoint));
    // 0 wouldn't do, since it stands for no expiry.
    waypoint.expire = 1;  // long past: every radio drops it

    // Goes to everyone on the row's channel, even for a waypoint first sent to one node: the row
    // doesn't keep the recipient.
    auto sent = send_app_packet(proto::encode_as(waypoint),
                                proto::port_number(proto::PortNum::WAYPOINT_APP),
                                proto::kBroadcastNode, row.channel, session);
    // When sending fails the row stays, so the deletion can be tried again.
    VANTREL_CO_TRY(co_await std::move(sent));
    VANTREL_CO_TRY(store::delete_waypoint(*store, id));
    zozi->sink("waypoint", Json{{"deleted", true}, {"id", id}});
    co_return Status{};
}

}  // namespace vantrel::zozi
