#include "store/records.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/float_text.h"

namespace vantrel::store {

namespace {

std::uint32_t narrow_u32(std::int64_t value) {
    return static_cast<std::uint32_t>(value);
}

std::optional<float> optional_float(const std::optional<double>& value) {
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

template <class T>
json optional_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// The radio's last-heard time (seconds) as milliseconds, when it is an integer whose
// milliseconds fit in 64 bits.
std::optional<std::int64_t> last_heard_ms(const json& info) {
    if (!info.is_object()) return std::nullopt;
    const auto it = info.find("lastHeard");
    if (it == info.end() || !it->is_number_integer()) return std::nullopt;
    std::int64_t seconds = 0;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        seconds = static_cast<std::int64_t>(value);
    } else {
        seconds = it->get<std::int64_t>();
    }
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return std::nullopt;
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
    if (text.empty()) return std::nullopt;
    return text;
}

Result<StoredNode> read_node_row(const sqlite::Statement& stmt) {
    StoredNode node;
    auto num = stmt.column_int64(0);
    if (!num) return std::move(num).error();
    auto info = stmt.column_text(1);
    if (!info) return std::move(info).error();
    auto first_seen = stmt.column_int64(2);
    if (!first_seen) return std::move(first_seen).error();
    auto last_heard = stmt.column_int64(3);
    if (!last_heard) return std::move(last_heard).error();
    auto key_changed = stmt.column_bool(4);
    if (!key_changed) return std::move(key_changed).error();
    auto previous_key = stmt.column_optional_text(5);
    if (!previous_key) return std::move(previous_key).error();
    node.num = narrow_u32(*num);
    node.info = parse_stored_json(*info);
    node.first_seen = *first_seen;
    node.last_heard = *last_heard;
    node.key_changed = *key_changed;
    node.previous_key = std::move(*previous_key);
    return node;
}

bool is_event_list(const json& events) {
    if (!events.is_array()) return false;
    for (const auto& event : events)
        if (!event.is_object()) return false;
    return true;
}

}  // namespace

json parse_stored_json(std::string_view text) {
    auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? json(nullptr) : value;
}

Result<std::string> compact_json_text(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception& e) {
        return fail("The record contains text that isn't valid UTF-8.", e.what());
    }
}

json float_json(float value) {
    if (!std::isfinite(value)) return json(static_cast<double>(value));
    const auto text = layout_digits(shortest_digits(value), kJsLayout);
    return json(std::strtod(text.c_str(), nullptr));
}

void merge_json(json& target, const json& update) {
    if (!target.is_object() || !update.is_object()) {
        target = update;
        return;
    }
    for (auto it = update.begin(); it != update.end(); ++it) {
        auto existing = target.find(it.key());
        if (existing != target.end() && existing->is_object() && it->is_object())
            merge_json(*existing, *it);
        else
            target[it.key()] = *it;
    }
}

// ---------------------------------------------------------------------------------------------
// Nodes

json node_row_to_json(const StoredNode& node) {
    return json{{"num", node.num},
                {"info", node.info},
                {"firstSeen", node.first_seen},
                {"lastHeard", node.last_heard},
                {"keyChanged", node.key_changed},
                {"previousKey", optional_json(node.previous_key)}};
}

Result<std::vector<StoredNode>> load_nodes(Store& store) {
    auto conn = store.lock();
    auto stmt = conn->prepare(
        "SELECT num, info, first_seen, last_heard, key_changed, previous_key FROM nodes ORDER BY "
        "last_heard DESC");
    if (!stmt) return std::move(stmt).error();
    std::vector<StoredNode> nodes;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        auto node = read_node_row(*stmt);
        if (!node) return std::move(node).error();
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

Result<StoredNode> upsert_node(Store& store, std::uint32_t num, const json& info, bool heard) {
    auto conn = store.lock();
    const std::int64_t now = now_ms();

    json merged = json::object();
    std::int64_t first_seen = now;
    std::int64_t last_heard = 0;
    std::optional<std::string> public_key;
    std::optional<std::string> previous_key;
    bool key_changed = false;
    {
        auto stmt = conn->prepare(
            "SELECT info, first_seen, last_heard, public_key, previous_key, key_changed FROM "
            "nodes WHERE num = ?1");
        if (!stmt) return std::move(stmt).error();
        VANTREL_TRY(stmt->bind(1, num));
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (*row) {
            auto text = stmt->column_text(0);
            if (!text) return std::move(text).error();
            auto seen = stmt->column_int64(1);
            if (!seen) return std::move(seen).error();
            auto heard_at = stmt->column_int64(2);
            if (!heard_at) return std::move(heard_at).error();
            auto key = stmt->column_optional_text(3);
            if (!key) return std::move(key).error();
            auto previous = stmt->column_optional_text(4);
            if (!previous) return std::move(previous).error();
            auto changed = stmt->column_bool(5);
            if (!changed) return std::move(changed).error();
            merged = json::parse(*text, nullptr, /*allow_exceptions=*/false);
            if (merged.is_discarded()) merged = json::object();
            first_seen = *seen;
            last_heard = *heard_at;
            public_key = std::move(*key);
            previous_key = std::move(*previous);
            key_changed = *changed;
        }
    }

    merge_json(merged, info);

    if (heard) {
        last_heard = now;
    } else if (const auto reported = last_heard_ms(merged)) {
        last_heard = std::max(last_heard, *reported);
    }

    if (auto key = public_key_of(merged)) {
        if (!public_key) {
            public_key = std::move(key);
        } else if (*key != *public_key) {
            previous_key = std::move(public_key);
            key_changed = true;
            public_key = std::move(key);
        }
    }

    auto text = compact_json_text(merged);
    if (!text) return std::move(text).error();
    VANTREL_TRY(
        conn->run("INSERT INTO nodes(num, info, first_seen, last_heard, public_key, previous_key, "
                  "key_changed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(num) DO UPDATE SET "
                  "info = excluded.info, last_heard = excluded.last_heard, public_key = "
                  "excluded.public_key, previous_key = excluded.previous_key, key_changed = "
                  "excluded.key_changed",
                  num, *text, first_seen, last_heard, public_key, previous_key, key_changed));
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
        VANTREL_TRY(
            conn->run("UPDATE nodes SET key_changed = 0, previous_key = NULL WHERE num = ?1", num));
    }
    store.mark_dirty();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Messages

json message_row_to_json(const StoredMessage& m) {
    return json{{"id", m.id},
                {"conv", m.conv},
                {"packetId", m.packet_id},
                {"fromNode", m.from_node},
                {"toNode", m.to_node},
                {"channel", m.channel},
                {"text", m.text},
                {"time", m.time},
                {"outgoing", m.outgoing},
                {"status", m.status},
                {"error", optional_json(m.error)},
                {"snr", m.snr ? float_json(*m.snr) : json(nullptr)},
                {"rssi", optional_json(m.rssi)},
                {"hops", optional_json(m.hops)},
                {"viaMqtt", m.via_mqtt},
                {"pki", m.pki},
                {"replyId", m.reply_id},
                {"emoji", m.emoji}};
}

json message_into_json(StoredMessage&& message) {
    StoredMessage consumed = std::move(message);
    return message_row_to_json(consumed);
}

Result<StoredMessage> read_message_row(const sqlite::Statement& s) {
    StoredMessage m;
    auto id = s.column_int64(0);
    if (!id) return std::move(id).error();
    auto conv = s.column_text(1);
    if (!conv) return std::move(conv).error();
    std::int64_t ints[4] = {};
    for (int i = 0; i < 4; ++i) {
        auto v = s.column_int64(2 + i);
        if (!v) return std::move(v).error();
        ints[i] = *v;
    }
    auto text = s.column_text(6);
    if (!text) return std::move(text).error();
    auto time = s.column_int64(7);
    if (!time) return std::move(time).error();
    auto outgoing = s.column_bool(8);
    if (!outgoing) return std::move(outgoing).error();
    auto status = s.column_text(9);
    if (!status) return std::move(status).error();
    auto error = s.column_optional_text(10);
    if (!error) return std::move(error).error();
    auto snr = s.column_optional_double(11);
    if (!snr) return std::move(snr).error();
    auto rssi = s.column_optional_int64(12);
    if (!rssi) return std::move(rssi).error();
    auto hops = s.column_optional_int64(13);
    if (!hops) return std::move(hops).error();
    auto via_mqtt = s.column_bool(14);
    if (!via_mqtt) return std::move(via_mqtt).error();
    auto pki = s.column_bool(15);
    if (!pki) return std::move(pki).error();
    auto reply_id = s.column_int64(16);
    if (!reply_id) return std::move(reply_id).error();
    auto emoji = s.column_bool(17);
    if (!emoji) return std::move(emoji).error();

    m.id = *id;
    m.conv = std::move(*conv);
    m.packet_id = narrow_u32(ints[0]);
    m.from_node = narrow_u32(ints[1]);
    m.to_node = narrow_u32(ints[2]);
    m.channel = narrow_u32(ints[3]);
    m.text = std::move(*text);
    m.time = *time;
    m.outgoing = *outgoing;
    m.status = std::move(*status);
    m.error = std::move(*error);
    m.snr = optional_float(*snr);
    if (*rssi) m.rssi = static_cast<std::int32_t>(**rssi);
    if (*hops) m.hops = narrow_u32(**hops);
    m.via_mqtt = *via_mqtt;
    m.pki = *pki;
    m.reply_id = narrow_u32(*reply_id);
    m.emoji = *emoji;
    return m;
}

Result<std::vector<StoredMessage>> collect_message_rows(sqlite::Statement& stmt) {
    std::vector<StoredMessage> rows;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::move(row).error();
        if (!*row) return rows;
        auto message = read_message_row(stmt);
        if (!message) return std::move(message).error();
        rows.push_back(std::move(*message));
    }
}

Result<std::optional<StoredMessage>> insert_message(Store& store, const StoredMessage& message) {
    StoredMessage stored = message;
    {
        auto conn = store.lock();
        if (!message.outgoing && message.packet_id != 0) {
            auto stmt = conn->prepare(
                "SELECT id FROM messages WHERE packet_id = ?1 AND from_node = ?2 AND outgoing = 0 "
                "LIMIT 1");
            if (!stmt) return std::move(stmt).error();
            VANTREL_TRY(stmt->bind_all(message.packet_id, message.from_node));
            auto row = stmt->step();
            if (!row) return std::move(row).error();
            if (*row) return std::optional<StoredMessage>();
        }
        VANTREL_TRY(conn->run(
            "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
            "outgoing, status, error, snr, rssi, hops, via_mqtt, pki, reply_id, emoji) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
            message.conv, message.packet_id, message.from_node, message.to_node, message.channel,
            message.text, message.time, message.outgoing, message.status, message.error,
            message.snr, message.rssi, message.hops, message.via_mqtt, message.pki,
            message.reply_id, message.emoji));
        stored.id = conn->last_insert_rowid();
    }
    store.mark_dirty();
    return std::optional<StoredMessage>(std::move(stored));
}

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
        auto stmt = conn->prepare(std::string("SELECT ") + kMessageColumns +
                                  " FROM messages WHERE packet_id = ?1 AND outgoing = 1 ORDER "
                                  "BY id DESC LIMIT 1");
        if (!stmt) return std::move(stmt).error();
        VANTREL_TRY(stmt->bind(1, packet_id));
        auto rows = collect_message_rows(*stmt);
        if (!rows) return std::move(rows).error();
        if (rows->empty()) return std::optional<StoredMessage>();
        message = std::move(rows->front());
        if (status_rank(status) < status_rank(message.status))
            return std::optional<StoredMessage>();
        VANTREL_TRY(conn->run("UPDATE messages SET status = ?1, error = ?2 WHERE id = ?3", status,
                              error, message.id));
    }
    store.mark_dirty();
    message.status = std::string(status);
    message.error = std::move(error);
    return std::optional<StoredMessage>(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Deliveries

Result<DeliveryRecord> read_delivery_events_column(const sqlite::Statement& s) {
    DeliveryRecord record;
    std::int64_t ints[7] = {};
    for (int i = 0; i < 6; ++i) {
        auto v = s.column_int64(i);
        if (!v) return std::move(v).error();
        ints[i] = *v;
    }
    auto hop_limit = s.column_int64(6);
    if (!hop_limit) return std::move(hop_limit).error();
    auto pki = s.column_bool(7);
    if (!pki) return std::move(pki).error();
    auto events = s.column_text(8);
    if (!events) return std::move(events).error();
    record.packet_id = narrow_u32(ints[0]);
    record.from_node = narrow_u32(ints[1]);
    record.to_node = narrow_u32(ints[2]);
    record.channel = narrow_u32(ints[3]);
    record.port = narrow_u32(ints[4]);
    record.time = ints[5];
    record.hop_limit = narrow_u32(*hop_limit);
    record.pki = *pki;
    auto list = parse_stored_json(*events);
    record.events = is_event_list(list) ? std::move(list) : json::array();
    return record;
}

Result<std::optional<DeliveryRecord>> query_delivery_row(sqlite::Database& db, std::string_view sql,
                                                         std::uint32_t packet_id) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::move(stmt).error();
    VANTREL_TRY(stmt->bind(1, packet_id));
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<DeliveryRecord>();
    auto record = read_delivery_events_column(*stmt);
    if (!record) return std::move(record).error();
    return std::optional<DeliveryRecord>(std::move(*record));
}

Result<std::optional<DeliveryRecord>> load_delivery(Store& store, std::uint32_t packet_id) {
    auto conn = store.lock();
    return query_delivery_row(
        conn.db(),
        std::string("SELECT ") + kDeliveryColumns + " FROM deliveries WHERE packet_id = ?1",
        packet_id);
}

Result<std::vector<DeliveryRecord>> load_deliveries(Store& store, std::int64_t since,
                                                    std::optional<std::uint32_t> to_node,
                                                    std::int64_t limit) {
    auto conn = store.lock();
    auto stmt = conn->prepare(std::string("SELECT ") + kDeliveryColumns +
                              " FROM deliveries WHERE time >= ?1 AND (?2 IS NULL OR to_node = "
                              "?2) ORDER BY time DESC LIMIT ?3");
    if (!stmt) return std::move(stmt).error();
    VANTREL_TRY(stmt->bind_all(since, to_node, limit));
    std::vector<DeliveryRecord> records;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) return records;
        auto record = read_delivery_events_column(*stmt);
        if (!record) return std::move(record).error();
        records.push_back(std::move(*record));
    }
}

Status save_delivery(Store& store, const DeliveryRecord& r) {
    auto events = compact_json_text(r.events);
    if (!events) return std::move(events).error();
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run(
            "INSERT OR REPLACE INTO deliveries(packet_id, from_node, to_node, channel, port, "
            "time, hop_limit, pki, events) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            r.packet_id, r.from_node, r.to_node, r.channel, r.port, r.time, r.hop_limit, r.pki,
            *events));
    }
    store.mark_dirty();
    return {};
}

Status set_delivery_events(Store& store, std::uint32_t packet_id, const json& events) {
    auto text = compact_json_text(events);
    if (!text) return std::move(text).error();
    {
        auto conn = store.lock();
        VANTREL_TRY(
            conn->run("UPDATE deliveries SET events = ?1 WHERE packet_id = ?2", *text, packet_id));
    }
    store.mark_dirty();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Receipts and listening spans

Result<std::optional<ReceiptRow>> next_receipt_row(sqlite::Statement& s) {
    auto row = s.step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<ReceiptRow>();
    auto packet_id = s.column_int64(0);
    if (!packet_id) return std::move(packet_id).error();
    auto time = s.column_int64(1);
    if (!time) return std::move(time).error();
    auto pki = s.column_bool(2);
    if (!pki) return std::move(pki).error();
    auto snr = s.column_optional_double(3);
    if (!snr) return std::move(snr).error();
    auto hops = s.column_optional_int64(4);
    if (!hops) return std::move(hops).error();
    ReceiptRow receipt;
    receipt.packet_id = narrow_u32(*packet_id);
    receipt.time = *time;
    receipt.pki = *pki;
    receipt.snr = optional_float(*snr);
    if (*hops) receipt.hops = narrow_u32(**hops);
    return std::optional<ReceiptRow>(receipt);
}

Result<std::optional<ListeningSpan>> next_listening_span(sqlite::Statement& s) {
    auto row = s.step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<ListeningSpan>();
    auto start = s.column_int64(0);
    if (!start) return std::move(start).error();
    auto end = s.column_int64(1);
    if (!end) return std::move(end).error();
    return std::optional<ListeningSpan>(ListeningSpan{*start, *end});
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
        inserted = conn->changes() > 0;
    }
    if (inserted) store.mark_dirty();
    return inserted;
}

Status listening_begin(Store& store, std::int64_t now) {
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("UPDATE listening SET open = 0 WHERE open = 1"));
        VANTREL_TRY(conn->run("INSERT INTO listening(start, last, open) VALUES (?1, ?1, 1)", now));
    }
    store.mark_dirty();
    return {};
}

Status listening_touch(Store& store, std::int64_t now) {
    std::int64_t changed = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("UPDATE listening SET last = ?1 WHERE open = 1", now));
        changed = conn->changes();
    }
    if (changed > 0) store.mark_dirty();
    return {};
}

Status listening_end(Store& store, std::int64_t now) {
    std::int64_t changed = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->run("UPDATE listening SET last = ?1, open = 0 WHERE open = 1", now));
        changed = conn->changes();
    }
    if (changed > 0) store.mark_dirty();
    return store_persist(store);
}

}  // namespace vantrel::store
