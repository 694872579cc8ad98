// Node, message, delivery, receipt and listening records of the radio store.
// Every operation holds the store's lock for its own statements only and marks the store
// changed (or refreshed) after a write succeeded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::json {
class JsonWriter;
}

namespace vantrel::store {

using json = nlohmann::json;

// A stored protocol record's text read back as JSON; text that doesn't parse reads as null.
json parse_stored_json(std::string_view text);
// A 32-bit float as the JSON number with its shortest decimal digits.
json float_json(float value);

// ---------------------------------------------------------------------------------------------
// Nodes

struct StoredNode {
    std::uint32_t num = 0;
    json info;  // the NodeInfo as accumulated by upsert_node
    std::int64_t first_seen = 0;
    std::int64_t last_heard = 0;
    bool key_changed = false;
    std::optional<std::string> previous_key;
};

// The node row as one compact object (num, info, firstSeen, lastHeard, keyChanged,
// previousKey), written where a value is due; the node events and the node list share it.
void write_node_json(::vantrel::json::JsonWriter& w, const StoredNode& node);
JsonText node_row_text(const StoredNode& node);

// Every node, most recently heard first.
Result<std::vector<StoredNode>> load_nodes(Store& store);
// The node with this number, if it is stored.
Result<std::optional<StoredNode>> load_node(Store& store, std::uint32_t num);

// What brings a node's record up to date: a packet just heard from the node, or only news of
// its record (the radio's node list, a command).
enum class NodeUpdate { heard, record };

// Merges `info` (a NodeInfo in protobuf JSON form) into the node's stored record and tracks
// its public key. For a node already stored whose key didn't change, a `heard` update is a
// refresh.
Result<StoredNode> upsert_node(Store& store, std::uint32_t num, const json& info,
                               NodeUpdate update);

// Removes the node with its positions, telemetry and traceroutes; its messages stay.
Status delete_node(Store& store, std::uint32_t num);

// Clears a changed-key mark once the user accepted the new key.
Status accept_node_key(Store& store, std::uint32_t num);

// Members of `update` merged into `target`: objects member by member, anything else replaces.
void merge_json(json& target, const json& update);

// ---------------------------------------------------------------------------------------------
// Messages

struct StoredMessage {
    std::int64_t id = 0;  // 0 until stored
    std::string conv;
    std::uint32_t packet_id = 0;
    std::uint32_t from_node = 0;
    std::uint32_t to_node = 0;
    std::uint32_t channel = 0;
    std::string text;
    std::int64_t time = 0;
    bool outgoing = false;
    std::string status;
    std::optional<std::string> error;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
    std::optional<std::uint32_t> hops;
    bool via_mqtt = false;
    bool pki = false;
    std::uint32_t reply_id = 0;
    bool emoji = false;

    friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// The column list of every statement that reads whole messages.
inline constexpr const char* kMessageColumns =
    "id, conv, packet_id, from_node, to_node, channel, text, time, outgoing, status, error, snr, "
    "rssi, hops, via_mqtt, pki, reply_id, emoji";

// The message as one compact object with its 18 keys in their fixed order (id, conv, packetId,
// fromNode, toNode, channel, text, time, outgoing, status, error, snr, rssi, hops, viaMqtt, pki,
// replyId, emoji), written where a value is due.
void write_message_json(::vantrel::json::JsonWriter& w, const StoredMessage& message);
// The same as one text: the payload of the message and status events.
JsonText message_text(const StoredMessage& message);

// The current row of a statement selecting kMessageColumns.
Result<StoredMessage> read_message_row(const sqlite::Statement& stmt);
// Every row of a bound statement selecting kMessageColumns, in the statement's order.
Result<std::vector<StoredMessage>> collect_message_rows(sqlite::Statement& stmt);

// Stores a message (its id is ignored); nullopt when an incoming packet was already stored.
Result<std::optional<StoredMessage>> insert_message(Store& store, const StoredMessage& message);

// 2 for "delivered"; 1 for "sent", "failed" and "unconfirmed"; 0 for any other word.
int status_rank(std::string_view status) noexcept;

// Moves the newest outgoing message with the packet id to `status` unless that ranks lower
// than its current status; nullopt when there is no such message or the change was refused.
Result<std::optional<StoredMessage>> set_message_status(Store& store, std::uint32_t packet_id,
                                                        std::string_view status,
                                                        std::optional<std::string> error);

// Deliveries: their rows, events and reports live in src/delivery.

// ---------------------------------------------------------------------------------------------
// Receipts and listening spans

struct ReceiptRow {
    std::uint32_t packet_id = 0;
    std::int64_t time = 0;
    bool pki = false;
    std::optional<float> snr;
    std::optional<std::uint32_t> hops;

    friend bool operator==(const ReceiptRow&, const ReceiptRow&) = default;
};

struct ListeningSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const ListeningSpan&, const ListeningSpan&) = default;
};

// ?1 = sender, ?2 = since.
inline constexpr const char* kReceiptRowsSql =
    "SELECT packet_id, time, pki, snr, hops FROM receipts WHERE from_node = ?1 AND time >= ?2 "
    "ORDER BY time";
// ?1 = since, ?2 = the end given to a span still open.
inline constexpr const char* kListeningSpansSql =
    "SELECT start, CASE WHEN open = 1 THEN ?2 ELSE last END FROM listening WHERE last >= ?1 OR "
    "open = 1 ORDER BY start";

// The next row of kReceiptRowsSql / kListeningSpansSql; nullopt at the end.
Result<std::optional<ReceiptRow>> next_receipt_row(sqlite::Statement& stmt);
Result<std::optional<ListeningSpan>> next_listening_span(sqlite::Statement& stmt);

// The first receipt of a packet from a sender wins; true when this one was stored.
Result<bool> insert_receipt(Store& store, std::uint32_t packet_id, std::uint32_t from_node,
                            std::int64_t time, std::uint32_t port, bool pki,
                            std::optional<float> snr, std::optional<std::uint32_t> hops);

// A connection started: any open span is closed and a new one opened at `now`.
Status listening_begin(Store& store, std::int64_t now);
// The connection is still listening at `now`; a refresh (a crash loses at most the refresh
// limit of the span's end).
Status listening_touch(Store& store, std::int64_t now);
// The connection ended at `now`; the store is saved at once.
Status listening_end(Store& store, std::int64_t now);

}  // namespace vantrel::store
