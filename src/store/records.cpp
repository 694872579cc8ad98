/*
 * Turns rows of the radio store into node, message, receipt and listening records, writes changes
 * back, and renders nodes and messages as JSON. The row readers take columns in sequence, so each
 * depends on the column order of the statements that feed it. Updates to nodes and message
 * statuses read the old row, decide in memory, then write, all under one hold of the store's lock.
 * After a write the store is marked either as changed or as merely refreshed; node updates and
 * listening spans choose between these by what the write meant.
 */
#include "store/records.h"

#include "json/json_integer.h"
#include "json/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/float_text.h"

namespace vantrel::store {

namespace {

// The radio's last-heard time (seconds) as milliseconds, when it is an integer whose
// milliseconds fit in 64 bits.
std::optional<std::int64_t> last_heard_ms(const json& info) {
    // A value of 1700000000 gives 1700000000000. Seconds above 9223372036854775 would overflow
    // when multiplied and give nullopt, as do a missing member and a number that isn't an integer.
    const json* member = ::vantrel::json::json_member(info, "lastHeard");
    if (!member) return std::nullopt;
    const auto seconds = ::vantrel::json::read_json_integer<std::int64_t>(*member).value;
    if (!seconds) return std::nullopt;
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &ms)) return std::nullopt;
    return ms;
}

// The non-empty text at /user/publicKey.
std::optional<std::string> public_key_of(const json& info) {
    if (!info.is_object()) return std::nullopt;
    const auto user = info.find("user");
    if (user == info.end() || !user->is_object()) return std::nullopt;
    const auto key = user->find("publicKey");
    if (key == user->end() || !key->is_string()) return std::nullopt;
    auto text = key->get<std::string>();
    // An empty key counts as no key, so upsert_node keeps the key it has in its column even though
    // the merged info now holds the empty text.
    if (text.empty()) return std::nullopt;
    return text;
}

Result<StoredNode> read_node_row(const sqlite::Statement& stmt) {
    // The reads below must follow the SELECT lists of load_nodes and load_node column for column;
    // a new column goes into both queries and here at the same position.
    sqlite::Row row(stmt);
    StoredNode node;
    node.num = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    node.info = parse_stored_json(VANTREL_TRY_VALUE(row.text()));
    node.first_seen = VANTREL_TRY_VALUE(row.int64());
    node.last_heard = VANTREL_TRY_VALUE(row.int64());
    node.key_changed = VANTREL_TRY_VALUE(row.boolean());
    node.previous_key = VANTREL_TRY_VALUE(row.optional_text());
    return node;
}

}  // namespace

json parse_stored_json(std::string_view text) {
    // With exceptions off, the parser returns a discarded value on bad text. That isn't a usable
    // JSON value, so it is replaced by null.
    auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? json(nullptr) : value;
}

json float_json(float value) {
    // Infinities and NaN have no decimal digits to lay out, so they skip the text step.
    if (!std::isfinite(value)) return json(static_cast<double>(value));
    // Widening a float directly exposes its binary error: 0.1f would become 0.10000000149011612.
    // Going through the shortest digits "0.1" and parsing them as a double gives 0.1.
    const auto text = layout_digits(shortest_digits(value), kJsLayout);
    return json(std::strtod(text.c_str(), nullptr));
}

// Members missing from `update` stay, arrays are replaced whole, and a null in `update` is stored
// as null instead of removing the member. Merging {"user":{"b":5}} into
// {"user":{"a":1,"b":2},"snr":3} gives {"user":{"a":1,"b":5},"snr":3}.
void merge_json(json& target, const json& update) {
    if (!target.is_object() || !update.is_object()) {
        target = update;
        return;
    }
    for (auto it = update.begin(); it != update.end(); ++it) {
        auto existing = target.find(it.key());
        // Recursion needs an object on both sides. Otherwise the member is added or overwritten,
        // so an object can replace a number and the reverse.
        if (existing != target.end() && existing->is_object() && it->is_object())
            merge_json(*existing, *it);
        else
            target[it.key()] = *it;
    }
}

// ---------------------------------------------------------------------------------------------
// Nodes

void write_node_json(::vantrel::json::JsonWriter& w, const StoredNode& node) {
    namespace js = ::vantrel::json;
    w.begin_object();
    js::json_write_u32_field(w, "num", node.num);
    w.key("info");
    js::write_json_value(w, node.info);
    js::json_write_i64_field(w, "firstSeen", node.first_seen);
    js::json_write_i64_field(w, "lastHeard", node.last_heard);
    js::json_write_bool_field(w, "keyChanged", node.key_changed);
    w.key("previousKey");
    // The key is written even without a previous key, with null as its value, so readers find the
    // same members in every node.
    if (node.previous_key)
        w.string(*node.previous_key);
    else
        w.null();
    w.end_object();
}

JsonText node_row_text(const StoredNode& node) {
    std::string out;
    ::vantrel::json::JsonWriter w(out);
    write_node_json(w, node);
    return JsonText{std::move(out)};
}

Result<std::vector<StoredNode>> load_nodes(Store& store) {
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(
        "SELECT num, info, first_seen, last_heard, key_changed, previous_key FROM nodes ORDER BY "
        "last_heard DESC"));
    // Nodes without any known hearing time are stored with 0 and so come last among ordinary
    // times.
    return sqlite::read_rows(stmt, read_node_row);
}

Result<std::optional<StoredNode>> load_node(Store& store, std::uint32_t num) {
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(
        "SELECT num, info, first_seen, last_heard, key_changed, previous_key FROM nodes WHERE "
        "num = ?1"));
    VANTREL_TRY(stmt.bind(1, num));
    // read_next gives nullopt when no row matches, so an unknown number is an empty result and not
    // an error.
    return sqlite::read_next(stmt, read_node_row);
}

namespace {

// Whether two stored NodeInfo objects differ only in when and how well the node was last heard.
bool only_hearing_differs(const json& before, const json& after) {
    static constexpr const char* kHearing[] = {"lastHeard", "snr", "hopsAway"};
    if (!before.is_object() || !after.is_object()) return false;
    // Works on copies because erasing would change the caller's objects. Only top-level members
    // are dropped: a new "snr" alone gives true, while a changed name inside "user" gives false. A
    // hearing member present on one side only is ignored as well.
    json a = before;
    json b = after;
    for (const char* key : kHearing) {
        a.erase(key);
        b.erase(key);
    }
    return a == b;
}

}  // namespace

// Reads the stored row, merges `info` into it, settles the hearing time and the key, and writes
// the whole row back. The lock is held throughout, so no other holder of it can change the node
// between the read and the write. The returned node is built from the same values that were
// written, without a second query.
Result<StoredNode> upsert_node(Store& store, std::uint32_t num, const json& info,
                               NodeUpdate update) {
    const bool heard = update == NodeUpdate::heard;
    auto conn = store.lock();
    const std::int64_t now = store.now_ms();

    // These are the values of a node not stored yet: an empty record, first seen now, not heard,
    // and no keys. A stored row overwrites them below.
    json merged = json::object();
    bool known = false;
    std::int64_t first_seen = now;
    std::int64_t last_heard = 0;
    std::optional<std::string> public_key;
    std::optional<std::string> previous_key;
    bool key_changed = false;
    {
        auto stmt = VANTREL_TRY_VALUE(conn->prepare(
            "SELECT info, first_seen, last_heard, public_key, previous_key, key_changed FROM "
            "nodes WHERE num = ?1"));
        VANTREL_TRY(stmt.bind(1, num));
        if (VANTREL_TRY_VALUE(stmt.step())) {
            known = true;
            sqlite::Row row(stmt);
            merged = parse_stored_json(VANTREL_TRY_VALUE(row.text()));
            // Stored text that didn't parse starts again from an empty object. The row's times and
            // keys are still used, and only its info is rebuilt from the update.
            if (merged.is_null()) merged = json::object();
            first_seen = VANTREL_TRY_VALUE(row.int64());
            last_heard = VANTREL_TRY_VALUE(row.int64());
            public_key = VANTREL_TRY_VALUE(row.optional_text());
            previous_key = VANTREL_TRY_VALUE(row.optional_text());
            key_changed = VANTREL_TRY_VALUE(row.boolean());
        }
    }

    // Copied before the merge, which changes `merged` in place; the comparison that chooses
    // between refreshed and dirty needs the old state.
    const json stored = known ? merged : json();
    merge_json(merged, info);

    // A heard packet uses the store's clock. Otherwise the reported time counts only when it is
    // later, so old news can't move the node back: with 5000 stored, a report of 3 seconds (3000
    // ms) leaves 5000.
    if (heard) {
        last_heard = now;
    } else if (const auto reported = last_heard_ms(merged)) {
        last_heard = std::max(last_heard, *reported);
    }

    bool new_key = false;
    // The first key is taken without a warning; only a different key sets the mark. Going from key
    // A to B stores B with A as the previous key, and a later C stores C with B as the previous
    // one. The mark stays set, even if an earlier key returns, until accept_node_key clears it.
    if (auto key = public_key_of(merged)) {
        if (!public_key) {
            public_key = std::move(key);
            new_key = true;
        } else if (*key != *public_key) {
            // The old key has to be moved out before the new one is assigned over it.
            previous_key = std::move(public_key);
            key_changed = true;
            public_key = std::move(key);
            new_key = true;
        }
    }

    const std::string text = vantrel::json::json_to_text(merged);
    // The conflict branch leaves out first_seen, so an existing row keeps the time it was created
    // with. All other columns apart from the number are replaced by the values settled above.
    VANTREL_TRY(
        conn->run("INSERT INTO nodes(num, info, first_seen, last_heard, public_key, previous_key, "
                  "key_changed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(num) DO UPDATE SET "
                  "info = excluded.info, last_heard = excluded.last_heard, public_key = "
                  "excluded.public_key, previous_key = excluded.previous_key, key_changed = "
                  "excluded.key_changed",
                  num, text, first_seen, last_heard, public_key, previous_key, key_changed));
    // A packet heard from a known node only refreshes it, and so does a node list entry that
    // says again what was kept but when and how well it was heard; a new node, a key and
    // anything else the user or the radio's node list says are changes.
    if (known && !new_key && (heard || only_hearing_differs(stored, merged)))
        store.mark_refreshed();
    else
        store.mark_dirty();

    StoredNode node;
    node.num = num;
    node.info = std::move(merged);
    node.first_seen = first_seen;
    node.last_heard = last_heard;
    node.key_changed = key_changed;
    node.previous_key = std::move(previous_key);
    return node;
}

Status delete_node(Store& store, std::uint32_t num) {
    {
        auto conn = store.lock();
        // Each of these tables refers to the node by `num`, so one bound number serves all four
        // statements. A new table with rows per node needs its own entry here, or its rows would
        // outlive the node.
        for (const char* sql :
             {"DELETE FROM nodes WHERE num = ?1", "DELETE FROM positions WHERE num = ?1",
              "DELETE FROM telemetry WHERE num = ?1", "DELETE FROM traceroutes WHERE num = ?1"})
            VANTREL_TRY(conn->run(sql, num));
    }
    store.mark_dirty();
    return {};
}

Status accept_node_key(Store& store, std::uint32_t num) {
    {
        auto conn = store.lock();
        // The public_key column is left alone: it already holds the new key, which upsert_node
        // goes on comparing against. The next different key raises the mark again.
        VANTREL_TRY(
            conn->run("UPDATE nodes SET key_changed = 0, previous_key = NULL WHERE num = ?1", num));
    }
    store.mark_dirty();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Messages

void write_message_json(::vantrel::json::JsonWriter& w, const StoredMessage& m) {
    namespace js = ::vantrel::json;
    w.begin_object();
    js::json_write_i64_field(w, "id", m.id);
    js::json_write_str_field(w, "conv", m.conv);
    js::json_write_u32_field(w, "packetId", m.packet_id);
    js::json_write_u32_field(w, "fromNode", m.from_node);
    js::json_write_u32_field(w, "toNode", m.to_node);
    js::json_write_u32_field(w, "channel", m.channel);
    js::json_write_str_field(w, "text", m.text);
    js::json_write_i64_field(w, "time", m.time);
    js::json_write_bool_field(w, "outgoing", m.outgoing);
    js::json_write_str_field(w, "status", m.status);
    // From here on, optional values that are absent are written as null after their key. Leaving
    // out only the value would break the object, and leaving out both would change its set of
    // keys.
    w.key("error");
    if (m.error)
        w.string(*m.error);
    else
        w.null();
    w.key("snr");
    if (m.snr)
        w.f32(*m.snr);
    else
        w.null();
    w.key("rssi");
    if (m.rssi)
        w.i32(*m.rssi);
    else
        w.null();
    w.key("hops");
    if (m.hops)
        w.u32(*m.hops);
    else
        w.null();
    js::json_write_bool_field(w, "viaMqtt", m.via_mqtt);
    js::json_write_bool_field(w, "pki", m.pki);
    js::json_write_u32_field(w, "replyId", m.reply_id);
    js::json_write_bool_field(w, "emoji", m.emoji);
    w.end_object();
}

JsonText message_text(const StoredMessage& message) {
    std::string out;
    ::vantrel::json::JsonWriter w(out);
    write_message_json(w, message);
    return JsonText{std::move(out)};
}

Result<StoredMessage> read_message_row(const sqlite::Statement& stmt) {
    // The order below is that of kMessageColumns. A new column has to be added to that list, to
    // this reader and to the INSERT in insert_message together; put in the wrong place, it shifts
    // the fields after it.
    sqlite::Row row(stmt);
    StoredMessage m;
    m.id = VANTREL_TRY_VALUE(row.int64());
    m.conv = VANTREL_TRY_VALUE(row.text());
    m.packet_id = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    m.from_node = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    m.to_node = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    m.channel = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    m.text = VANTREL_TRY_VALUE(row.text());
    m.time = VANTREL_TRY_VALUE(row.int64());
    m.outgoing = VANTREL_TRY_VALUE(row.boolean());
    m.status = VANTREL_TRY_VALUE(row.text());
    m.error = VANTREL_TRY_VALUE(row.optional_text());
    m.snr = VANTREL_TRY_VALUE(row.optional_f32());
    m.rssi = VANTREL_TRY_VALUE(row.optional_integer<std::int32_t>());
    m.hops = VANTREL_TRY_VALUE(row.optional_integer<std::uint32_t>());
    m.via_mqtt = VANTREL_TRY_VALUE(row.boolean());
    m.pki = VANTREL_TRY_VALUE(row.boolean());
    m.reply_id = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
    m.emoji = VANTREL_TRY_VALUE(row.boolean());
    return m;
}

Result<std::vector<StoredMessage>> collect_message_rows(sqlite::Statement& stmt) {
    return sqlite::read_rows(stmt, read_message_row);
}

Result<std::optional<StoredMessage>> insert_message(Store& store, const StoredMessage& message) {
    StoredMessage stored = message;
    {
        auto conn = store.lock();
        // Looks for a duplicate only when the message is incoming and has a packet id. An id of 0
        // can't identify a packet, so such messages are all stored. The sender is part of the
        // match: packet 7 from node 1 and packet 7 from node 2 are two messages, while a second
        // packet 7 from node 1 returns nullopt.
        if (!message.outgoing && message.packet_id != 0) {
            auto stmt = VANTREL_TRY_VALUE(conn->prepare(
                "SELECT id FROM messages WHERE packet_id = ?1 AND from_node = ?2 AND outgoing = 0 "
                "LIMIT 1"));
            VANTREL_TRY(stmt.bind_all(message.packet_id, message.from_node));
            if (VANTREL_TRY_VALUE(stmt.step())) return std::optional<StoredMessage>();
        }
        VANTREL_TRY(conn->run(
            "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
            "outgoing, status, error, snr, rssi, hops, via_mqtt, pki, reply_id, emoji) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
            message.conv, message.packet_id, message.from_node, message.to_node, message.channel,
            message.text, message.time, message.outgoing, message.status, message.error,
            message.snr, message.rssi, message.hops, message.via_mqtt, message.pki,
            message.reply_id, message.emoji));
        // Read under the same lock as the INSERT, since another insert on this connection would
        // replace the value.
        stored.id = conn->last_insert_rowid();
    }
    store.mark_dirty();
    return std::optional<StoredMessage>(std::move(stored));
}

// The ranks keep a late report from undoing a better one. Statuses of equal rank may replace each
// other, so "sent" can become "failed" and "failed" can become "sent".
int status_rank(std::string_view status) noexcept {
    if (status == "delivered") return 2;
    if (status == "sent" || status == "failed" || status == "unconfirmed") return 1;
    return 0;
}

Result<std::optional<StoredMessage>> set_message_status(Store& store, std::uint32_t packet_id,
                                                        std::string_view status,
                                                        std::optional<std::string> error) {
    StoredMessage message;
    {
        auto conn = store.lock();
        // A packet id may match several outgoing rows; the highest id is the latest one, and only
        // that row is updated.
        auto stmt = VANTREL_TRY_VALUE(conn->prepare(
            std::string("SELECT ") + kMessageColumns +
            " FROM messages WHERE packet_id = ?1 AND outgoing = 1 ORDER BY id DESC LIMIT 1"));
        VANTREL_TRY(stmt.bind(1, packet_id));
        auto rows = VANTREL_TRY_VALUE(collect_message_rows(stmt));
        if (rows.empty()) return std::optional<StoredMessage>();
        message = std::move(rows.front());
        // For a message already "delivered" (2), a later "failed" (1) is refused, and so is an
        // unlisted word (0) for one that is "sent" (1). Repeating the current status passes and
        // writes again.
        if (status_rank(status) < status_rank(message.status))
            return std::optional<StoredMessage>();
        // The error is written with every accepted status, so passing none clears an earlier
        // error.
        VANTREL_TRY(conn->run("UPDATE messages SET status = ?1, error = ?2 WHERE id = ?3", status,
                              error, message.id));
    }
    store.mark_dirty();
    // Brings the copy read before the UPDATE in line with the row, which saves reading it again.
    message.status = std::string(status);
    message.error = std::move(error);
    return std::optional<StoredMessage>(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Receipts and listening spans

Result<std::optional<ReceiptRow>> next_receipt_row(sqlite::Statement& stmt) {
    // Each call advances the statement by one row, so a caller can walk a long result without
    // holding it all. The reads follow the column order of kReceiptRowsSql.
    return sqlite::read_next(stmt, [](const sqlite::Statement& on_row) -> Result<ReceiptRow> {
        sqlite::Row row(on_row);
        ReceiptRow receipt;
        receipt.packet_id = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
        receipt.time = VANTREL_TRY_VALUE(row.int64());
        receipt.pki = VANTREL_TRY_VALUE(row.boolean());
        receipt.snr = VANTREL_TRY_VALUE(row.optional_f32());
        receipt.hops = VANTREL_TRY_VALUE(row.optional_integer<std::uint32_t>());
        return receipt;
    });
}

Result<std::optional<ListeningSpan>> next_listening_span(sqlite::Statement& stmt) {
    return sqlite::read_next(stmt, [](const sqlite::Statement& on_row) -> Result<ListeningSpan> {
        sqlite::Row row(on_row);
        ListeningSpan span;
        span.start = VANTREL_TRY_VALUE(row.int64());
        // For a span still open, this column is the end the caller bound as ?2, not the stored
        // `last`.
        span.end = VANTREL_TRY_VALUE(row.int64());
        return span;
    });
}

Result<bool> insert_receipt(Store& store, std::uint32_t packet_id, std::uint32_t from_node,
                            std::int64_t time, std::uint32_t port, bool pki,
                            std::optional<float> snr, std::optional<std::uint32_t> hops) {
    bool inserted = false;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT OR IGNORE INTO receipts(packet_id, from_node, time, port, pki, snr, hops) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            packet_id, from_node, time, port, pki, snr, hops));
        // OR IGNORE reports no error when it skips a row, so the change count is the only sign of
        // whether this receipt was stored. It is read before the lock is released, while it still
        // belongs to this INSERT.
        inserted = conn->changes() > 0;
    }
    if (inserted) store.mark_dirty();
    return inserted;
}

Status listening_begin(Store& store, std::int64_t now) {
    {
        auto conn = store.lock();
        // Closing comes first, or the new span would be closed as well. A span left open keeps its
        // `last` as its end: one with start 100 and last 160, found open at 500, ends at 160, and
        // the new span begins with start and last both 500.
        VANTREL_TRY(conn->run("UPDATE listening SET open = 0 WHERE open = 1"));
        VANTREL_TRY(conn->run("INSERT INTO listening(start, last, open) VALUES (?1, ?1, 1)", now));
    }
    store.mark_dirty();
    return {};
}

namespace {

// Runs one statement on the open span; the store is marked only when a row changed.
Status update_open_span(Store& store, const char* sql, std::int64_t now, Change change) {
    // The count is carried out of the lock's scope so that the store is marked after the lock is
    // released. Without an open span the statement changes nothing and the call still succeeds.
    std::int64_t changed = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(sql, now));
        changed = conn->changes();
    }
    if (changed > 0) store.mark(change);
    return {};
}

}  // namespace

Status listening_touch(Store& store, std::int64_t now) {
    // Only `last` moves and the span stays open, so this can be called repeatedly while the
    // connection lasts.
    return update_open_span(store, "UPDATE listening SET last = ?1 WHERE open = 1", now,
                            Change::refresh);
}

Status listening_end(Store& store, std::int64_t now) {
    // The end time and the closing go into one UPDATE, so the span can't be closed with an old
    // end. The save follows even when no span was open; if the update fails, its error is returned
    // and nothing is saved here.
    VANTREL_TRY(update_open_span(store, "UPDATE listening SET last = ?1, open = 0 WHERE open = 1",
                                 now, Change::kept));
    return store_persist(store);
}

}  // namespace vantrel::store
