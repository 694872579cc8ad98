// Delivery records: what became of one sent packet, as an append-only list of events kept in
// the radio store's deliveries table. Adding an event re-explains the record, moves the
// message's status word and tells the page ("status", "delivery").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "json/json_text.h"
#include "proto/ports.h"
#include "runtime/event_sink.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::delivery {

// What happened to a sent packet: the kind of a delivery event. Each is written by its text
// (`delivery_kind_text`), in the events column and towards the page, whose `DeliveryEventKind`
// names the same texts (`vantrel-dev delivery-kinds` lists them for the check of the two).
enum class DeliveryKind : std::uint8_t {
    handed,           // "handed": stored and about to be handed to the radio
    send_failed,      // "sendFailed": it could not be handed to the radio (final)
    queued,           // "queued": the radio's first queue report
    transmitted,      // "transmitted": the second queue report
    retry,            // "retry": every later queue report, a retransmission
    refused,          // "refused": the radio would not queue it (final)
    relay_heard,      // "relayHeard": the radio heard a neighbour pass it on
    repeated,         // "repeated": the own radio's routing answer without error
    ack,              // "ack": a routing answer from a node between
    confirmed,        // "confirmed": the recipient's routing answer: delivered (final)
    error,            // "error": a routing answer with an error code (final)
    no_confirmation,  // "noConfirmation": it ended without a confirmation (final)
    // A kind this version doesn't know, in a record a newer Vantrel wrote: its text is kept in
    // the event's `unknown_kind`, so writing the record again loses nothing.
    unknown,
};
// Every kind but `unknown`, in the order above.
inline constexpr std::array<DeliveryKind, 12> kDeliveryKinds = {
    DeliveryKind::handed,      DeliveryKind::send_failed, DeliveryKind::queued,
    DeliveryKind::transmitted, DeliveryKind::retry,       DeliveryKind::refused,
    DeliveryKind::relay_heard, DeliveryKind::repeated,    DeliveryKind::ack,
    DeliveryKind::confirmed,   DeliveryKind::error,       DeliveryKind::no_confirmation};
// The kind's text; empty for `unknown`.
std::string_view delivery_kind_text(DeliveryKind kind);
// The kind of a text; none for a text no kind has.
std::optional<DeliveryKind> delivery_kind_from_text(std::string_view text);

// One thing that happened to a sent packet. Members keep this order in both JSON forms.
struct DeliveryEvent {
    std::int64_t t = 0;
    DeliveryKind kind = DeliveryKind::handed;
    std::optional<std::string> code{};
    std::optional<std::uint32_t> by{};
    std::optional<std::uint32_t> hops{};
    std::optional<std::uint32_t> relay{};
    std::optional<std::uint32_t> via{};
    std::optional<float> snr{};
    std::optional<std::int32_t> rssi{};
    std::optional<std::uint32_t> free{};
    std::optional<std::uint32_t> max{};
    std::optional<std::string> detail{};
    std::string unknown_kind{};  // the kind's text when `kind` is unknown

    friend bool operator==(const DeliveryEvent&, const DeliveryEvent&) = default;
};

struct DeliveryRecord {
    std::uint32_t packet_id = 0;
    std::uint32_t from_node = 0;
    std::uint32_t to_node = 0;  // proto::kBroadcastNode for a channel message
    std::uint32_t channel = 0;
    std::int32_t port = 0;
    std::int64_t time = 0;
    std::uint32_t hop_limit = 0;
    bool pki = false;
    std::vector<DeliveryEvent> events;  // in the order they were added

    friend bool operator==(const DeliveryRecord&, const DeliveryRecord&) = default;
};

// --- the events column ---

// Compact text, members in the event's order, absent members left out.
std::string delivery_events_to_json(std::span<const DeliveryEvent> events);
// Strict: members in any order, unknown ones skipped, a repeated one an error, "t" and "kind"
// required, null reads as absent, integers checked against their field's range.
Result<std::vector<DeliveryEvent>> delivery_events_from_json(std::string_view text);

// --- towards the page ---

// {"packetId", "fromNode", "toNode", "channel", "port", "time", "hopLimit", "pki", "events"},
// written where a value is due; "snr" widened to a 64-bit number.
void write_delivery_record(json::JsonWriter& w, const DeliveryRecord& record);

// --- rows ---

inline constexpr const char* kDeliveryColumns =
    "packet_id, from_node, to_node, channel, port, time, hop_limit, pki, events";

// A row selecting kDeliveryColumns; an events text that can't be read gives an empty list.
Result<DeliveryRecord> read_delivery_events_column(const store::sqlite::Statement& stmt);
// The first row of `sql` (over kDeliveryColumns) with ?1 bound to the packet id.
Result<std::optional<DeliveryRecord>> query_delivery_row(store::sqlite::Database& db,
                                                         std::string_view sql,
                                                         std::uint32_t packet_id);
Result<std::optional<DeliveryRecord>> load_delivery(store::Store& store, std::uint32_t packet_id);
// Deliveries since `since` (to `to_node` only when given, none sent on `except_port` when
// given), newest first, at most `limit`.
Result<std::vector<DeliveryRecord>> load_deliveries(store::Store& store, std::int64_t since,
                                                    std::optional<std::uint32_t> to_node,
                                                    std::int64_t limit,
                                                    std::optional<std::int32_t> except_port = {});
// Writes a new delivery row; a row with the same packet id is an error, never replaced.
Status insert_delivery(store::sqlite::Database& db, const DeliveryRecord& record);
Status insert_delivery(store::Store& store, const DeliveryRecord& record);
// Whether a delivery row holds the packet id.
Result<bool> delivery_exists(store::sqlite::Database& db, std::uint32_t packet_id);

// --- adding events ---

// Appends the event unless it repeats a stored one, then explains the record, stores the
// message's new status ("status" event) and sends the "delivery" event. A packet without a
// record is left alone (success).
Status record_delivery_event(const EventSink& sink, store::Store& store, std::uint32_t own,
                             std::uint32_t packet_id, DeliveryEvent event);

// The connection to the radio ended: every outgoing text still "sending" gets a
// "noConfirmation" event with the detail kConnectionEndedDetail (the report says the
// connection ended before any report came back), its status moves on and the page is told.
// A report that still comes after a reconnect (an acknowledgement) is taken as usual.
inline constexpr std::string_view kConnectionEndedDetail = "connectionEnded";
Status close_open_deliveries(const EventSink& sink, store::Store& store, std::uint32_t own,
                             std::int64_t now);

// Whether `event` repeats one of `events` (same kind, "by", "code" and "relay"; only the kinds
// "error", "repeated", "confirmed", "relayHeard" and "noConfirmation" can repeat).
bool is_duplicate_event(std::span<const DeliveryEvent> events, const DeliveryEvent& event);

// The stored node other than `excluded` whose number ends in the relay byte: the only one, or
// the only direct neighbour ("hopsAway" 0) among several.
std::optional<std::uint32_t> resolve_relay_node(store::Store& store, std::uint32_t excluded,
                                                std::uint32_t relay);
Result<std::optional<store::StoredNode>> find_node_row(store::Store& store, std::uint32_t num);

// --- counting ---

struct DeliveryTally {
    std::uint32_t sent = 0;
    std::uint32_t confirmed = 0;
    std::uint32_t unconfirmed = 0;
    std::uint32_t failed = 0;
    std::uint32_t waiting = 0;
    std::vector<std::pair<std::string, std::uint32_t>> errors;  // in the order first met

    friend bool operator==(const DeliveryTally&, const DeliveryTally&) = default;
};

// Direct messages only; channel messages are skipped.
DeliveryTally tally_delivery_outcomes(std::span<const DeliveryRecord> records);
// {"sent","confirmed","unconfirmed","failed","waiting","errors":[[reason,count]]}, in that order,
// where a value is due in a text being written.
void write_delivery_tally(json::JsonWriter& w, const DeliveryTally& tally);

}  // namespace vantrel::delivery
