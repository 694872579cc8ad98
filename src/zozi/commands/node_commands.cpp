/*
 * Serves the page's node commands: the stored node list, changes to nodes on the radio, contact
 * links and key exchange, and traceroutes, telemetry and packet counts. A command that changes a
 * node on the radio sends the admin request first and updates the history only after it succeeded;
 * with no history open it still succeeds. Commands that only read or edit stored data fail when no
 * store is open. The packet counts are the one part read from memory, under their own mutex. The
 * last function binds the commands to their names and arguments.
 */
#include "zozi/commands/node_commands.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "app/qr_svg.h"
#include "changes/admin_messages.h"
#include "proto/json_read.h"
#include "proto/json_write_records.h"
#include "proto/ports.h"
#include "radio/admin_request.h"
#include "radio/radio.h"
#include "radio/requests.h"
#include "store/records.h"
#include "store/tracks.h"
#include "util/text.h"
#include "vault/storage.h"
#include "zozi/commands/storage_commands.h"
#include "zozi/links.h"
#include "zozi/mesh_requests.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

using app::Arg;
using app::State;

namespace {

// Caps how many stored traceroutes one `traceroutes` answer holds.
constexpr std::int64_t kTracerouteLimit = 10;

// For commands that can do nothing without the history. The returned shared pointer keeps the
// store alive for the caller even if the history moves on to another. Commands whose main work is
// on the radio call current_store themselves, so that a closed history doesn't fail them.
Result<std::shared_ptr<store::Store>> open_store(Zozi& zozi) {
    auto store = current_store(*zozi.history);
    if (!store) return history_not_open(*zozi.history);
    return store;
}

// --- nodes ---

Result<JsonText> list_nodes(std::shared_ptr<Zozi> zozi) {
    auto store = VANTREL_TRY_VALUE(open_store(*zozi));
    auto rows = VANTREL_TRY_VALUE(store::load_nodes(*store));
    // The rows are loaded before any text is written, so a failed read gives an error and never
    // half an array.
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& row : rows) store::write_node_json(w, row);
    w.end_array();
    return JsonText{std::move(out)};
}

// Node number 0 is no node: nothing can be forgotten or accepted for it.
Status refuse_no_node(std::uint32_t node) {
    if (node == 0) return fail("0 isn't a node's number");
    return {};
}

// Deletes the node from the history only; the "remove" action of node_action also tells the radio
// to drop it.
Status forget_node(std::shared_ptr<Zozi> zozi, std::uint32_t node) {
    VANTREL_TRY(refuse_no_node(node));
    auto store = VANTREL_TRY_VALUE(open_store(*zozi));
    return store::delete_node(*store, node);
}

// One row ties an action's name to the admin message for the radio and to the matching change in
// the history, so node_action needs no branch of its own for an action that sets a flag.
struct NodeAction {
    std::string_view name;
    proto::AdminMessage (*admin)(std::uint32_t node);
    std::string_view flag;  // the record's member set to `on`; empty: the node's rows are deleted
    bool on = false;
};

using Admin = proto::AdminMessage;
using changes::admin_payload;
// Opposite actions share a member and differ in the value: "ignore" stores isIgnored true,
// "unignore" stores it false. For "remove" the flag is empty and `on` isn't used.
constexpr std::array<NodeAction, 5> kNodeActions{{
    {"favorite", admin_payload<Admin::set_favorite_node, std::uint32_t>, "isFavorite", true},
    {"unfavorite", admin_payload<Admin::remove_favorite_node, std::uint32_t>, "isFavorite", false},
    {"ignore", admin_payload<Admin::set_ignored_node, std::uint32_t>, "isIgnored", true},
    {"unignore", admin_payload<Admin::remove_ignored_node, std::uint32_t>, "isIgnored", false},
    {"remove", admin_payload<Admin::remove_by_nodenum, std::uint32_t>, "", false},
}};

// Applies a named action to the radio and then to the history. The checks run in the order
// session, action, node, and the first failure decides the error; nothing has been sent by then.
runtime::Task<Status> node_action(std::shared_ptr<Zozi> zozi, std::shared_ptr<radio::Radio> radio,
                                  std::uint32_t node, std::string action) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    const NodeAction* found = nullptr;
    // The names in the table are distinct, so at most one row matches although the loop runs to
    // the end.
    for (const auto& a : kNodeActions)
        if (a.name == action) found = &a;
    if (!found) co_return fail(fmt::format("Unknown action {}", one_line(action)));
    VANTREL_CO_TRY(radio::one_node(node));

    // A failure returns here, before the history is touched, so the stored node doesn't claim a
    // change the request failed to make.
    VANTREL_CO_TRY(co_await radio::admin_request(session, std::nullopt, found->admin(node),
                                                 radio::AdminWait::nothing));

    // The radio has changed; without an open history that is all.
    auto store = current_store(*zozi->history);
    if (!store) co_return Status{};
    // The page is told only after the rows are gone; a failed delete sends no event.
    if (found->flag.empty()) {
        VANTREL_CO_TRY(store::delete_node(*store, node));
        zozi->sink("nodeRemoved", Json{{"num", node}});
        co_return Status{};
    }
    // An object with a single member, for example {"isFavorite": true} for "favorite".
    const Json change{{found->flag, found->on}};
    VANTREL_CO_TRY_ASSIGN(row, store::upsert_node(*store, node, change, store::NodeUpdate::record));
    // The event carries the row that the update returned, so the page shows what is stored and not
    // just the changed flag.
    zozi->sink("node", store::node_row_text(row));
    co_return Status{};
}

// Asks `node` to send fresh data; `what` is compared exactly, so "Position" is refused as unknown.
// As the session comes first, an unknown name without a radio gives the connection's error.
runtime::Task<Status> request_info(std::shared_ptr<Zozi> zozi, std::shared_ptr<radio::Radio> radio,
                                   std::uint32_t node, std::string what) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    // The answer reaches the history through the packet handling; the command answers null.
    if (what == "position") co_return co_await request_node_position(zozi, session, node);
    // The telemetry request is awaited only for its failure; on success the command answers with
    // an empty status, like the position request.
    if (what == "telemetry") {
        VANTREL_CO_TRY(co_await request_node_telemetry(zozi, session, "device", node, 0));
        co_return Status{};
    }
    co_return fail(fmt::format("Unknown request {}", one_line(what)));
}

// --- keys and contacts ---

Status accept_key(std::shared_ptr<Zozi> zozi, std::uint32_t node) {
    // Node 0 is refused before the store is looked at, so it gets the same error whether or not
    // the history is open. No radio takes part in accepting a key.
    VANTREL_TRY(refuse_no_node(node));
    auto store = VANTREL_TRY_VALUE(open_store(*zozi));
    return store::accept_node_key(*store, node);
}

// Builds a contact link and its QR code from the stored record alone, so it works without a radio.
// The record must be known, hold user details and include a public key, checked in that order so
// that the error names the first thing lacking.
Result<Json> contact_share(std::shared_ptr<Zozi> zozi, std::uint32_t node) {
    auto store = current_store(*zozi->history);
    // Answers with the locked-storage text instead of the error open_store would give.
    if (!store) return fail(vault::kStorageLockedText);
    auto row = VANTREL_TRY_VALUE(store::load_node(*store, node));
    if (!row) return fail(fmt::format("Unknown node {}", node_id_text(node)));
    // Stays null when the record has no details object or no "user" in it, so both cases end in
    // the one error below.
    Json user_json = nullptr;
    if (row->info.is_object()) {
        auto it = row->info.find("user");
        if (it != row->info.end()) user_json = *it;
    }
    if (!user_json.is_object())
        return fail(node_id_text(node) +
                    " hasn't sent its user details yet, so there is no "
                    "contact to share");
    auto read = proto::user_from_json(user_json);
    // The details are there but can't be read as a user; the reader's message goes along as the
    // second part of the error.
    if (!read)
        return fail("The stored details of " + node_id_text(node) + " can't be shared as a contact",
                    read.message());
    proto::User user = std::move(read).value();
    if (user.public_key.empty())
        return fail("This node hasn't shared its public key yet, so a contact can't be verified");
    proto::SharedContact contact;
    // The number comes from the request, not from the stored user details.
    contact.node_num = node;
    contact.user = std::move(user);
    std::string url = contact_link(contact);
    // The code is drawn from `url` before the next line moves the link into the answer.
    auto svg = VANTREL_TRY_VALUE(app::qr_svg(url));
    return Json{{"svg", std::move(svg)}, {"url", std::move(url)}};
}

// A contact without user details is valid and gives JSON null; only details that can't be
// converted are an error.
Result<Json> user_json_or_null(const std::optional<proto::User>& user) {
    if (!user) return Json(nullptr);
    return proto::user_to_json(*user);
}

// Only decodes: it touches neither the radio nor the history, so a link can be shown before
// contact_add acts on it.
Result<Json> contact_parse(const std::string& url) {
    auto contact = VANTREL_TRY_VALUE(decode_contact_link(url));
    auto user = VANTREL_TRY_VALUE(user_json_or_null(contact.user));
    return Json{{"num", contact.node_num}, {"user", std::move(user)}};
}

runtime::Task<Status> contact_add(std::shared_ptr<Zozi> zozi, std::shared_ptr<radio::Radio> radio,
                                  std::string url, bool verified) {
    // The link is read before the radio is looked at: a bad link fails even when none is there.
    VANTREL_CO_TRY_ASSIGN(contact, decode_contact_link(url));
    // Overwrites whatever the link said about verification: the caller's choice counts. It has to
    // be set before the message is built, or the radio would get the link's own claim.
    contact.manually_verified = verified;
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));

    // The contact is passed without a move, because its user and number are needed again for the
    // history.
    auto message = admin_payload<Admin::add_contact>(contact);
    VANTREL_CO_TRY(co_await radio::admin_request(session, std::nullopt, std::move(message),
                                                 radio::AdminWait::nothing));

    auto store = current_store(*zozi->history);
    if (!store) co_return Status{};
    VANTREL_CO_TRY_ASSIGN(user, user_json_or_null(contact.user));
    Json change{{"user", std::move(user)}};
    // When `verified` is false the member is left out of the change instead of being written as
    // false.
    if (verified) change["isKeyManuallyVerified"] = true;
    VANTREL_CO_TRY(store::upsert_node(*store, contact.node_num, change, store::NodeUpdate::record));
    co_return Status{};
}

// Sends the radio's own user details to `node` and waits for an answer. True means one came, false
// that the wait ran out.
runtime::Task<Result<bool>> exchange_keys(std::shared_ptr<radio::Radio> radio, std::uint32_t node) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    const auto picture = co_await radio::session_radio_info(session);
    const auto own = radio::own_node_info(picture);
    // The own details are the payload of the request, so without them there is nothing to send.
    if (!own || !own->user) co_return fail("The radio hasn't sent its own details yet");
    const std::uint32_t hops = co_await radio::session_hop_limit(session);
    // The wait grows with the session's hop limit by 10 seconds a hop on top of 20: a limit of 3
    // gives 50 seconds, 0 gives 20.
    auto answer = co_await radio::request_with_answer(
        session, proto::port_number(proto::PortNum::NODEINFO_APP), node, 0,
        proto::encode_as(*own->user), std::chrono::seconds(hops * 10 + 20));
    if (answer) co_return true;
    // Only the wait running out is an answer of its own; every other failure is reported.
    if (answer.kind() == ErrorKind::timed_out) co_return false;
    co_return std::move(answer).error();
}

// --- traceroutes, telemetry and statistics ---

Result<Json> traceroutes(std::shared_ptr<Zozi> zozi, std::uint32_t node) {
    // Lists stored results only; a new measurement is started by `traceroute`.
    auto store = VANTREL_TRY_VALUE(open_store(*zozi));
    auto rows = VANTREL_TRY_VALUE(store::load_traceroutes(*store, node, kTracerouteLimit));
    // Made an array explicitly: a default Json is null, and a node without rows should give an
    // empty list.
    Json out = Json::array();
    for (auto& row : rows) out.push_back(std::move(row.data));
    return out;
}

runtime::Task<Result<Json>> traceroute(std::shared_ptr<Zozi> zozi,
                                       std::shared_ptr<radio::Radio> radio, std::uint32_t node) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    co_return co_await request_traceroute(zozi, session, node);
}

// `since` goes to the store as given, and each row becomes an object with its time and its data.
// The rows belong to this call, so their data can be moved out.
Result<Json> telemetry(std::shared_ptr<Zozi> zozi, std::uint32_t node, std::int64_t since) {
    auto store = VANTREL_TRY_VALUE(open_store(*zozi));
    auto rows = VANTREL_TRY_VALUE(store::telemetry_history(*store, node, since));
    Json out = Json::array();
    for (auto& row : rows) out.push_back(Json{{"time", row.time}, {"data", std::move(row.data)}});
    return out;
}

Result<Json> telemetry_nodes(std::shared_ptr<Zozi> zozi) {
    auto store = VANTREL_TRY_VALUE(open_store(*zozi));
    // Held until the function returns, since the statement works on this connection. `stmt` is
    // declared later and so is destroyed first, while the connection is still held.
    auto conn = store->lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(store::kTelemetrySummarySql));
    Json out = Json::array();
    // Runs until the statement has no more rows; a failed step returns the error and drops the
    // rows gathered so far. Each row is mapped before the next step replaces it.
    while (VANTREL_TRY_VALUE(stmt.step())) {
        auto row = VANTREL_TRY_VALUE(store::map_telemetry_summary_row(stmt));
        out.push_back(Json{{"num", row.num}, {"count", row.count}, {"latest", row.newest}});
    }
    return out;
}

Json packet_stats(std::shared_ptr<Zozi> zozi) {
    PacketStats copy;
    {
        // Held only for the copy. The JSON is built afterwards from `copy`, so code that updates
        // the counts doesn't wait for it, and the totals and lists come from the same moment.
        std::lock_guard lock(zozi->stats_mutex);
        copy = zozi->stats;
    }
    // Each entry is a pair, minute first: a count of 12 in minute 5 gives [5,12].
    Json per_minute = Json::array();
    for (const auto& [minute, count] : copy.per_minute)
        per_minute.push_back(Json::array({minute, count}));
    return Json{{"since", copy.since},         {"total", copy.total},
                {"encrypted", copy.encrypted}, {"viaMqtt", copy.via_mqtt},
                {"byPort", copy.by_port},      {"perMinute", std::move(per_minute)}};
}

}  // namespace

// The functions are registered directly, so the bindings after each must match its parameters in
// order and type; a reordered signature has to be followed here.
void register_node_commands(app::CommandTable& table) {
    const State<Zozi> mesh{"zozi"};
    const State<radio::Radio> radio{"radio"};
    const Arg<std::uint32_t> node{"node"};

    table.sync("list_nodes", list_nodes, mesh);
    table.sync("forget_node", forget_node, mesh, node);
    table.async("node_action", node_action, mesh, radio, node, Arg<std::string>{"action"});
    table.async("request_info", request_info, mesh, radio, node, Arg<std::string>{"what"});

    table.sync("accept_key", accept_key, mesh, node);
    table.sync("contact_share", contact_share, mesh, node);
    table.sync("contact_parse", contact_parse, Arg<std::string>{"url"});
    table.async("contact_add", contact_add, mesh, radio, Arg<std::string>{"url"},
                Arg<bool>{"verified"});
    table.async("exchange_keys", exchange_keys, radio, node);

    // The history reads that can return many rows go off the lane, while `traceroute` is async
    // because it waits for the radio.
    table.off_lane("traceroutes", traceroutes, mesh, node);
    table.async("traceroute", traceroute, mesh, radio, node);
    table.off_lane("telemetry", telemetry, mesh, node, Arg<std::int64_t>{"since"});
    table.off_lane("telemetry_nodes", telemetry_nodes, mesh);
    table.sync("packet_stats", packet_stats, mesh);
}

}  // namespace vantrel::zozi
