/*
 * Keeps the history of each sent packet as one database row whose events are JSON text, and
 * derives status words, page events and counts from it. A row has to be inserted before events can
 * be recorded for its packet. Recording reads the row, appends the event and writes the whole list
 * back while holding the store's connection; after that it explains the record, updates the
 * message and calls the sink. Closing open deliveries goes through the same path, while tallying
 * works on records already loaded.
 */
#include "delivery/delivery.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "delivery/report.h"
#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "proto/ports.h"
#include "store/records.h"

namespace vantrel::delivery {

namespace {

// --- writing ---

// The stored column writes "snr" by its own 32-bit digits; the page's form carries it widened to
// 64 bits (6.2 arrives as 6.199999809265137), as the value tree it replaces did.
enum class SnrForm { stored, widened };

// Serves both the stored column and the page, which differ only in the form of snr. The helpers
// write a key together with its value or nothing at all, since a key alone would leave the JSON
// malformed.
void write_event(json::JsonWriter& w, const DeliveryEvent& e, SnrForm snr = SnrForm::stored) {
    w.begin_object();
    w.key("t");
    w.i64(e.t);
    w.key("kind");
    // The kept text has to be used here, because delivery_kind_text returns an empty one for
    // unknown and the original word would be lost.
    w.string(e.kind == DeliveryKind::unknown ? std::string_view(e.unknown_kind)
                                             : delivery_kind_text(e.kind));
    auto text = [&](const char* key, const std::optional<std::string>& v) {
        if (!v) return;
        w.key(key);
        w.string(*v);
    };
    auto u32 = [&](const char* key, const std::optional<std::uint32_t>& v) {
        if (!v) return;
        w.key(key);
        w.u32(*v);
    };
    text("code", e.code);
    u32("by", e.by);
    u32("hops", e.hops);
    u32("relay", e.relay);
    u32("via", e.via);
    if (e.snr) {
        w.key("snr");
        if (snr == SnrForm::widened)
            w.f64(static_cast<double>(*e.snr));  // null when not finite
        else
            w.f32(*e.snr);  // null when not finite
    }
    if (e.rssi) {
        w.key("rssi");
        w.i32(*e.rssi);
    }
    u32("free", e.free);
    u32("max", e.max);
    text("detail", e.detail);
    w.end_object();
}

// --- reading ---

constexpr std::size_t kMaxEventsText = 4u << 20;

// T sets the accepted range: 4294967296 is out of range for a std::uint32_t member such as hops,
// but fits the std::int64_t used for t. Null is a success without a value, which lets the caller
// decide whether the member is required.
template <class T>
Result<std::optional<T>> read_integer(const Json& value, std::string_view key) {
    if (value.is_null()) return std::optional<T>();
    const auto read = json::read_json_integer<T>(value);
    if (read.value) return std::optional<T>(*read.value);
    if (read.fault == json::IntegerFault::out_of_range)
        return fail("delivery event member `" + std::string(key) + "` is out of range");
    return fail("delivery event member `" + std::string(key) + "` is not an integer");
}

Result<std::optional<std::string>> read_text(const Json& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string())
        return fail("delivery event member `" + std::string(key) + "` is not a text");
    return std::optional<std::string>(value.get<std::string>());
}

Result<DeliveryEvent> read_event(const Json& value) {
    if (!value.is_object()) return fail("a delivery event is not an object");
    DeliveryEvent e;
    // Held as optionals because the event's own defaults, 0 and handed, would hide a missing or
    // null member. They are checked after the loop, as the members may come in any order.
    std::optional<std::int64_t> t;
    std::optional<std::string> kind;
    for (const auto& [key, member] : value.items()) {
        if (key == "t")
            t = VANTREL_TRY_VALUE(read_integer<std::int64_t>(member, key));
        else if (key == "kind")
            kind = VANTREL_TRY_VALUE(read_text(member, key));
        else if (key == "code")
            e.code = VANTREL_TRY_VALUE(read_text(member, key));
        else if (key == "by")
            e.by = VANTREL_TRY_VALUE(read_integer<std::uint32_t>(member, key));
        else if (key == "hops")
            e.hops = VANTREL_TRY_VALUE(read_integer<std::uint32_t>(member, key));
        else if (key == "relay")
            e.relay = VANTREL_TRY_VALUE(read_integer<std::uint32_t>(member, key));
        else if (key == "via")
            e.via = VANTREL_TRY_VALUE(read_integer<std::uint32_t>(member, key));
        else if (key == "rssi")
            e.rssi = VANTREL_TRY_VALUE(read_integer<std::int32_t>(member, key));
        else if (key == "free")
            e.free = VANTREL_TRY_VALUE(read_integer<std::uint32_t>(member, key));
        else if (key == "max")
            e.max = VANTREL_TRY_VALUE(read_integer<std::uint32_t>(member, key));
        else if (key == "detail")
            e.detail = VANTREL_TRY_VALUE(read_text(member, key));
        else if (key == "snr") {
            // The writer puts null for an snr that isn't finite, so such a value reads back as
            // absent.
            if (member.is_null()) continue;
            if (!member.is_number()) return fail("delivery event member `snr` is not a number");
            e.snr = static_cast<float>(member.get<double>());
        }
    }
    if (!t) return fail("a delivery event has no `t`");
    if (!kind) return fail("a delivery event has no `kind`");
    e.t = *t;
    if (const auto known = delivery_kind_from_text(*kind)) {
        e.kind = *known;
    } else {
        e.kind = DeliveryKind::unknown;
        e.unknown_kind = std::move(*kind);
    }
    return e;
}

bool has_kind(std::span<const DeliveryEvent> events, DeliveryKind kind) {
    for (const auto& e : events)
        if (e.kind == kind) return true;
    return false;
}

}  // namespace

// Stored rows hold these texts, so changing one would make existing events read back as unknown.
// The switch has no default, which lets a compiler warn about a kind added without a text.
std::string_view delivery_kind_text(DeliveryKind kind) {
    switch (kind) {
        case DeliveryKind::handed:
            return "handed";
        case DeliveryKind::send_failed:
            return "sendFailed";
        case DeliveryKind::queued:
            return "queued";
        case DeliveryKind::transmitted:
            return "transmitted";
        case DeliveryKind::retry:
            return "retry";
        case DeliveryKind::refused:
            return "refused";
        case DeliveryKind::relay_heard:
            return "relayHeard";
        case DeliveryKind::repeated:
            return "repeated";
        case DeliveryKind::ack:
            return "ack";
        case DeliveryKind::confirmed:
            return "confirmed";
        case DeliveryKind::error:
            return "error";
        case DeliveryKind::no_confirmation:
            return "noConfirmation";
        case DeliveryKind::unknown:
            break;
    }
    return {};
}

// Searches through delivery_kind_text, so the two directions share one set of words. A new kind
// must also be added to kDeliveryKinds, or its text won't be recognised. An empty text finds
// nothing, because unknown isn't in that list.
std::optional<DeliveryKind> delivery_kind_from_text(std::string_view text) {
    for (const DeliveryKind kind : kDeliveryKinds)
        if (delivery_kind_text(kind) == text) return kind;
    return std::nullopt;
}

std::string delivery_events_to_json(std::span<const DeliveryEvent> events) {
    return json::json_array_text(
        events, [](json::JsonWriter& w, const DeliveryEvent& e) { write_event(w, e); });
}

Result<std::vector<DeliveryEvent>> delivery_events_from_json(std::string_view text) {
    // The limit is 4 << 20, or 4194304 bytes, and is checked first so that an oversized text isn't
    // parsed at all.
    if (text.size() > kMaxEventsText) return fail("the delivery events text is too long");
    const Json list = VANTREL_TRY_VALUE(json::parse_json(text));
    if (!list.is_array()) return fail("the delivery events are not a list");
    std::vector<DeliveryEvent> events;
    events.reserve(list.size());
    // One unreadable event fails the whole list; no partial list is returned.
    for (const Json& value : list) events.push_back(VANTREL_TRY_VALUE(read_event(value)));
    return events;
}

void write_delivery_record(json::JsonWriter& w, const DeliveryRecord& r) {
    w.begin_object();
    json::json_write_u32_field(w, "packetId", r.packet_id);
    json::json_write_u32_field(w, "fromNode", r.from_node);
    json::json_write_u32_field(w, "toNode", r.to_node);
    json::json_write_u32_field(w, "channel", r.channel);
    json::json_write_i32_field(w, "port", r.port);
    json::json_write_i64_field(w, "time", r.time);
    json::json_write_u32_field(w, "hopLimit", r.hop_limit);
    json::json_write_bool_field(w, "pki", r.pki);
    w.key("events");
    w.begin_array();
    for (const auto& e : r.events) write_event(w, e, SnrForm::widened);
    w.end_array();
    w.end_object();
}

// Columns are read one after another without naming them, so this order must match
// kDeliveryColumns. Moving a column means changing both together.
Result<DeliveryRecord> read_delivery_events_column(const store::sqlite::Statement& stmt) {
    store::sqlite::Row row(stmt);
    DeliveryRecord record;
    record.packet_id = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    record.from_node = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    record.to_node = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    record.channel = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    // Read at 64 bits and checked before the cast, so 2147483648, one above the 32-bit maximum,
    // gives an error naming the value instead of wrapping to a negative port.
    const std::int64_t port = VANTREL_TRY_VALUE(row.int64());
    if (port < std::numeric_limits<std::int32_t>::min() ||
        port > std::numeric_limits<std::int32_t>::max())
        return fail("The stored delivery's port " + std::to_string(port) + " is out of range");
    record.port = static_cast<std::int32_t>(port);
    record.time = VANTREL_TRY_VALUE(row.int64());
    record.hop_limit = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    record.pki = VANTREL_TRY_VALUE(row.boolean());
    const auto text = VANTREL_TRY_VALUE(row.optional_text());
    // A null or unparsable events text leaves the list empty and the row is still returned,
    // whereas a failed read of another column fails the whole row.
    if (text)
        if (auto events = delivery_events_from_json(*text)) record.events = std::move(*events);
    return record;
}

// Takes the database rather than the store, so a caller that already holds the connection, such as
// record_delivery_event, can use it without locking again.
Result<std::optional<DeliveryRecord>> query_delivery_row(store::sqlite::Database& db,
                                                         std::string_view sql,
                                                         std::uint32_t packet_id) {
    auto stmt = VANTREL_TRY_VALUE(db.prepare(sql));
    VANTREL_TRY(stmt.bind(1, packet_id));
    return store::sqlite::read_next(stmt, read_delivery_events_column);
}

namespace {
const std::string kSelectOne =
    std::string("SELECT ") + kDeliveryColumns + " FROM deliveries WHERE packet_id = ?1";
}

Result<std::optional<DeliveryRecord>> load_delivery(store::Store& store, std::uint32_t packet_id) {
    auto conn = store.lock();
    return query_delivery_row(conn.db(), kSelectOne, packet_id);
}

Result<std::vector<DeliveryRecord>> load_deliveries(store::Store& store, std::int64_t since,
                                                    std::optional<std::uint32_t> to_node,
                                                    std::int64_t limit,
                                                    std::optional<std::int32_t> except_port) {
    auto conn = store.lock();
    // An absent filter is bound as null, which makes its IS NULL test true for every row. One
    // statement thus covers all combinations of the two optional filters. The lower time bound is
    // inclusive.
    auto stmt = VANTREL_TRY_VALUE(
        conn->prepare(std::string("SELECT ") + kDeliveryColumns +
                      " FROM deliveries WHERE time >= ?1 AND (?2 IS NULL OR to_node = ?2) AND "
                      "(?4 IS NULL OR port <> ?4) ORDER BY time DESC LIMIT ?3"));
    // Values go to the parameters by number, not by where they appear in the SQL: limit is ?3 and
    // except_port is ?4, although ?4 comes first in the text.
    VANTREL_TRY(stmt.bind_all(since, to_node, limit, except_port));
    return store::sqlite::read_rows(stmt, read_delivery_events_column);
}

// The column list, the placeholders and the arguments must stay in the same order. This overload
// doesn't mark the store dirty; that is left to the caller.
Status insert_delivery(store::sqlite::Database& db, const DeliveryRecord& r) {
    return db.run(
        "INSERT INTO deliveries(packet_id, from_node, to_node, channel, port, time, hop_limit, "
        "pki, events) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        r.packet_id, r.from_node, r.to_node, r.channel, r.port, r.time, r.hop_limit, r.pki,
        delivery_events_to_json(r.events));
}

Status insert_delivery(store::Store& store, const DeliveryRecord& record) {
    {
        auto conn = store.lock();
        VANTREL_TRY(insert_delivery(conn.db(), record));
    }
    // Reached only after a successful insert, as a failure returns from the block above.
    store.mark_dirty();
    return {};
}

Result<bool> delivery_exists(store::sqlite::Database& db, std::uint32_t packet_id) {
    auto stmt = VANTREL_TRY_VALUE(db.prepare("SELECT 1 FROM deliveries WHERE packet_id = ?1"));
    VANTREL_TRY(stmt.bind(1, packet_id));
    return VANTREL_TRY_VALUE(stmt.step());
}

// Time, signal values and detail are ignored, so the same report arriving twice is caught even if
// its t differs. Two relayHeard events with relay 0x1A and 0x2B are both kept, while a second one
// with the same relay, by and code is a repeat. Kinds outside the list, such as retry and ack, are
// news each time.
bool is_duplicate_event(std::span<const DeliveryEvent> events, const DeliveryEvent& event) {
    static constexpr std::array kinds{DeliveryKind::error, DeliveryKind::repeated,
                                      DeliveryKind::confirmed, DeliveryKind::relay_heard,
                                      DeliveryKind::no_confirmation};
    bool may_repeat = false;
    for (auto k : kinds) may_repeat |= event.kind == k;
    if (!may_repeat) return false;
    for (const auto& old : events)
        if (old.kind == event.kind && old.unknown_kind == event.unknown_kind &&
            old.by == event.by && old.code == event.code && old.relay == event.relay)
            return true;
    return false;
}

Status record_delivery_event(const EventSink& sink, store::Store& store, std::uint32_t own,
                             std::uint32_t packet_id, DeliveryEvent event) {
    DeliveryRecord record;
    {
        // The read, the duplicate check and the update share one hold on the connection. If it
        // were released between them, another caller could add an event that this update would
        // then overwrite.
        auto conn = store.lock();
        auto found = VANTREL_TRY_VALUE(query_delivery_row(conn.db(), kSelectOne, packet_id));
        if (!found) return {};
        record = std::move(*found);
        // A repeated event skips only the write. The record is still explained, and the status and
        // delivery steps below run again.
        if (!is_duplicate_event(record.events, event)) {
            record.events.push_back(event);
            VANTREL_TRY(conn->run("UPDATE deliveries SET events = ?1 WHERE packet_id = ?2",
                                  delivery_events_to_json(record.events), packet_id));
            store.mark_dirty();
        }
    }
    // Done after the block has given up the connection, because the explanation and the status
    // update are both handed the store itself.
    DeliveryVerdict verdict = explain_delivery(record, ExplainContext{&store, own});

    std::optional<std::pair<const char*, std::optional<std::string>>> status;
    // The order of these tests decides the status. A confirmed verdict comes first, so a late
    // repeated event can't turn delivered back into sent. Without that verdict, repeated gives
    // sent whatever else the verdict says. A failed verdict changes the status only when the new
    // event is itself final, so a later relayHeard leaves it alone. If no test matches, the status
    // stays as it is and only the delivery event goes out.
    if (verdict.outcome == "confirmed")
        status.emplace("delivered", std::nullopt);
    else if (event.kind == DeliveryKind::repeated)
        status.emplace("sent", std::nullopt);
    else if (verdict.outcome == "unconfirmed")
        status.emplace("unconfirmed", verdict.title);
    else if (verdict.outcome == "failed" && is_final_event(event.kind))
        status.emplace("failed", verdict.title);
    if (status) {
        auto updated = VANTREL_TRY_VALUE(
            store::set_message_status(store, packet_id, status->first, std::move(status->second)));
        // The page hears of a status only when a message was actually updated, and hears of it
        // before the delivery report.
        if (updated) sink("status", store::message_text(*updated));
    }
    sink("delivery", delivery_report_text(record, verdict));
    return {};
}

Status close_open_deliveries(const EventSink& sink, store::Store& store, std::uint32_t own,
                             std::int64_t now) {
    // The ids are collected first and handled once the connection is released, since
    // record_delivery_event locks the store itself and changes the very status this query selects
    // on.
    std::vector<std::uint32_t> open;
    {
        auto conn = store.lock();
        // DISTINCT makes several messages with one packet id count once.
        auto stmt = VANTREL_TRY_VALUE(conn->prepare(
            "SELECT DISTINCT packet_id FROM messages WHERE outgoing = 1 AND status = 'sending' "
            "ORDER BY id"));
        while (VANTREL_TRY_VALUE(stmt.step()))
            open.push_back(static_cast<std::uint32_t>(stmt.column_int64(0).value_or(0)));
    }
    for (const std::uint32_t id : open) {
        DeliveryEvent ended{.t = now, .kind = DeliveryKind::no_confirmation};
        ended.detail = std::string(kConnectionEndedDetail);
        // An error ends the loop. Packets not yet reached keep the status sending, so a later call
        // selects them again.
        VANTREL_TRY(record_delivery_event(sink, store, own, id, std::move(ended)));
    }
    return {};
}

Result<std::optional<store::StoredNode>> find_node_row(store::Store& store, std::uint32_t num) {
    return store::load_node(store, num);
}

// Only the low byte of the relay is compared, so several nodes can match: 0x12345678 and
// 0xAABBCC78 both end in 0x78. When the choice stays open the result is none rather than a guess.
std::optional<std::uint32_t> resolve_relay_node(store::Store& store, std::uint32_t excluded,
                                                std::uint32_t relay) {
    if (relay == 0) return std::nullopt;
    auto nodes = store::load_nodes(store);
    // A failed load looks to the caller just like a relay that matches no node.
    if (!nodes) return std::nullopt;
    // These point into nodes, which must not be changed while they are in use.
    std::vector<const store::StoredNode*> candidates;
    for (const auto& node : *nodes)
        if ((node.num & 0xFF) == (relay & 0xFF) && node.num != excluded)
            candidates.push_back(&node);
    if (candidates.empty()) return std::nullopt;
    // A single match is accepted whatever its distance; hopsAway matters only for choosing among
    // several.
    if (candidates.size() == 1) return candidates.front()->num;
    std::optional<std::uint32_t> neighbour;
    for (const auto* node : candidates) {
        const auto hops = node->info.find("hopsAway");
        // A missing or non-integer hopsAway isn't read as 0, so a node at an unknown distance
        // can't win.
        if (hops == node->info.end() || !hops->is_number_integer() || *hops != 0) continue;
        // A second direct neighbour makes the byte ambiguous again.
        if (neighbour) return std::nullopt;
        neighbour = node->num;
    }
    return neighbour;
}

// Each direct record adds one to sent and one to exactly one of confirmed, failed, unconfirmed or
// waiting, so those four sum to sent. The checks run by rank: a confirmation outweighs any
// failure, and a failure outweighs noConfirmation. A record with neither, or without events, is
// waiting.
DeliveryTally tally_delivery_outcomes(std::span<const DeliveryRecord> records) {
    DeliveryTally tally;
    for (const auto& r : records) {
        if (r.to_node == proto::kBroadcastNode) continue;
        ++tally.sent;
        if (r.events.empty()) {
            ++tally.waiting;
            continue;
        }
        if (has_kind(r.events, DeliveryKind::confirmed)) {
            ++tally.confirmed;
            continue;
        }
        const DeliveryEvent* failure = nullptr;
        // Searched from the end, so the latest failure gives the reason: after refused and then
        // error, the code of the error is counted.
        for (auto it = r.events.rbegin(); it != r.events.rend() && !failure; ++it)
            if (it->kind == DeliveryKind::send_failed || it->kind == DeliveryKind::refused ||
                it->kind == DeliveryKind::error)
                failure = &*it;
        if (failure) {
            ++tally.failed;
            // A failure without a code is grouped under its kind's text, for example sendFailed.
            const std::string reason =
                failure->code.value_or(std::string(delivery_kind_text(failure->kind)));
            bool counted = false;
            // A plain search keeps the reasons in the order first met, which a sorted map would
            // lose.
            for (auto& [text, count] : tally.errors)
                if (text == reason) ++count, counted = true;
            if (!counted) tally.errors.emplace_back(reason, 1);
            continue;
        }
        if (has_kind(r.events, DeliveryKind::no_confirmation))
            ++tally.unconfirmed;
        else
            ++tally.waiting;
    }
    return tally;
}

void write_delivery_tally(json::JsonWriter& w, const DeliveryTally& t) {
    w.begin_object();
    json::json_write_u32_field(w, "sent", t.sent);
    json::json_write_u32_field(w, "confirmed", t.confirmed);
    json::json_write_u32_field(w, "unconfirmed", t.unconfirmed);
    json::json_write_u32_field(w, "failed", t.failed);
    json::json_write_u32_field(w, "waiting", t.waiting);
    w.key("errors");
    w.begin_array();
    // Reasons are written as pairs in a list, because the members of a JSON object have no
    // guaranteed order.
    for (const auto& [reason, count] : t.errors) {
        w.begin_array();
        w.string(reason);
        w.u32(count);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

}  // namespace vantrel::delivery
