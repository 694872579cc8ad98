// Delivery records on a real store: the events column text and its strict reader, adding
// events (duplicates, status words, the events sent), relay resolution and the tally.
#include "delivery/delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "proto/ports.h"
#include "store/records.h"
#include "store/store_fixture.h"
#include "support/delivery_kinds.h"
#include "support/event_text.h"

namespace vantrel::delivery {
namespace {

using store::testing::StoreTest;

DeliveryEvent ev(std::int64_t t, std::string_view kind) {
    return vantrel::testing::delivery_event(t, kind);
}

TEST(DeliveryColumn, WritesMembersInOrderAndLeavesOutAbsentOnes) {
    DeliveryEvent queued = ev(5, "queued");
    queued.free = 15;
    queued.max = 16;
    // A whole-number snr keeps its fraction in the text, -7.0 and not -7, while integer members
    // such as rssi are written without one.
    DeliveryEvent whole = ev(-1, "relayHeard");
    whole.snr = -7.0f;
    // The kind is free text here: an unknown one is kept as given, and its quote has to be
    // escaped. JSON has no NaN, so that snr is written as null.
    DeliveryEvent odd = ev(1, "x\"y");
    odd.snr = std::numeric_limits<float>::quiet_NaN();
    DeliveryEvent full = ev(9, "confirmed");
    full.code = "C";
    // The largest 32-bit unsigned value: passing it through a signed 32-bit type would write -1.
    full.by = 4294967295u;
    full.hops = 2;
    full.relay = 60;
    full.via = 7;
    // 6.2f is written as 6.2, the short decimal that reads back to the same float, not as the
    // longer digits of its double value.
    full.snr = 6.2f;
    full.rssi = -120;
    full.free = 1;
    full.max = 2;
    full.detail = "d";
    const std::pair<std::vector<DeliveryEvent>, const char*> cases[] = {
        {{}, "[]"},
        {{queued}, R"([{"t":5,"kind":"queued","free":15,"max":16}])"},
        {{whole, odd},
         R"([{"t":-1,"kind":"relayHeard","snr":-7.0},{"t":1,"kind":"x\"y","snr":null}])"},
        {{full},
         R"([{"t":9,"kind":"confirmed","code":"C","by":4294967295,"hops":2,"relay":60,"via":7,"snr":6.2,"rssi":-120,"free":1,"max":2,"detail":"d"}])"},
    };
    for (const auto& [events, text] : cases) {
        EXPECT_EQ(delivery_events_to_json(events), text);
        // The two-event row is the one holding the NaN, so its size is enough to pick it out.
        if (events.size() == 2) continue;  // NaN reads back as absent
        auto back = delivery_events_from_json(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, events) << text;
    }
}

TEST(DeliveryColumn, ReaderIsStrict) {
    struct Case {
        const char* text;
        bool ok;
        // An empty part is found in any message, so a row that leaves it out checks just that the
        // read fails.
        const char* error_part = "";
    };
    // Unknown members are skipped, a null counts as absent and member order is free, but a
    // repeated member is an error. The range rows sit on the edges: 4294967296 is one more than 32
    // unsigned bits hold, 2147483648 is one too many for a signed rssi, and -2147483648 still
    // fits.
    const Case cases[] = {
        {R"([{"kind":"queued","t":5,"foo":[1],"code":null,"snr":3}])", true},
        {R"([{"t":5,"kind":"queued","t":6}])", false, "duplicate field `t`"},
        {R"([{"kind":"queued"}])", false, "no `t`"},
        {R"([{"t":5}])", false, "no `kind`"},
        {R"([{"t":5.5,"kind":"a"}])", false, "`t` is not an integer"},
        {R"([{"t":5,"kind":"a","by":-1}])", false, "`by` is out of range"},
        {R"([{"t":5,"kind":"a","max":4294967296}])", false, "`max` is out of range"},
        {R"([{"t":5,"kind":"a","rssi":2147483648}])", false, "`rssi` is out of range"},
        {R"([{"t":5,"kind":"a","rssi":-2147483648}])", true},
        {R"([{"t":5,"kind":7}])", false, "`kind` is not a text"},
        {R"({"t":5,"kind":"a"})", false, "not a list"},
        {R"([1])", false, "not an object"},
        {"not json", false, ""},
    };
    for (const auto& c : cases) {
        auto read = delivery_events_from_json(c.text);
        EXPECT_EQ(read.ok(), c.ok) << c.text;
        if (!read.ok()) {
            EXPECT_NE(read.message().find(c.error_part), std::string::npos)
                << c.text << ": " << read.message();
        }
    }
    // Reads the first row again to compare values: foo and the null code leave no trace, and the
    // integer 3 is accepted as the float snr 3.0.
    auto first = delivery_events_from_json(cases[0].text);
    ASSERT_TRUE(first.ok());
    DeliveryEvent want = ev(5, "queued");
    want.snr = 3.0f;
    EXPECT_EQ(*first, std::vector<DeliveryEvent>{want});
}

// Gives each test its own store and an event sink that collects texts, so a test can compare what
// was stored with what was sent.
class DeliveryStore : public StoreTest {
  protected:
    // The expected JSON shows this number in decimal, 305419836; its low byte 0x3c is 60 there.
    static constexpr std::uint32_t kTo = 0x1234563c;

    // Builds a record that already holds one "handed" event, so event counts in the tests start at
    // 1. The pki flag follows from the address: true for a direct message, false for a broadcast.
    DeliveryRecord record(std::uint32_t packet, std::uint32_t to, std::int64_t time) {
        DeliveryRecord r;
        r.packet_id = packet;
        r.from_node = kNode;
        r.to_node = to;
        r.channel = 2;
        r.port = 1;
        r.time = time;
        r.hop_limit = 3;
        r.pki = to != proto::kBroadcastNode;
        r.events = {ev(1, "handed")};
        return r;
    }
    // Stores the outgoing message that belongs to a packet id. Status tests need it beside the
    // delivery record, because status_of reads the messages table and not the deliveries table.
    void message(std::uint32_t packet, std::uint32_t to) {
        store::StoredMessage m;
        m.conv = "dm:" + std::to_string(to);
        m.packet_id = packet;
        m.from_node = kNode;
        m.to_node = to;
        m.text = "hi";
        m.time = 1;
        m.outgoing = true;
        m.status = "sending";
        ASSERT_TRUE(store::insert_message(*store, m).ok());
    }
    // Empties the list while handing it over, under the same mutex the sink was given, so each
    // check sees just the events sent since the last call.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // Joins status and error with a bar so that one comparison covers both. In SQL, joining with
    // NULL gives NULL, so coalesce turns a missing error into empty text: "sent|". "none" means no
    // row came back.
    std::string status_of(std::uint32_t packet) {
        auto conn = store->lock();
        auto stmt = conn->prepare(
            "SELECT status || '|' || coalesce(error, '') FROM messages "
            "WHERE packet_id = ?1");
        EXPECT_TRUE(stmt.ok());
        EXPECT_TRUE(stmt->bind(1, packet).ok());
        if (!stmt->step().value_or(false)) return "none";
        return stmt->column_text(0).value_or("?");
    }
    // Records the event as seen by the radio kNode, the same number record() uses as sender.
    Status add(std::uint32_t packet, DeliveryEvent e) {
        return record_delivery_event(sink, *store, kNode, packet, std::move(e));
    }

    std::shared_ptr<store::Store> store = open();
    // The mutex and the list must stay declared before the sink: members are initialised in
    // declaration order, and the sink is built from both.
    std::mutex mutex;
    std::vector<std::string> events;
    EventSink sink = vantrel::testing::text_event_sink(events, mutex);
};

TEST_F(DeliveryStore, RowsRoundTripAndFilter) {
    // The times don't follow the packet ids, so a list sorted by id would differ from one sorted
    // by time.
    for (const auto& r : {record(1, proto::kBroadcastNode, 100), record(2, 5, 200),
                          record(3, 5, 300), record(4, 6, 50)})
        ASSERT_TRUE(insert_delivery(*store, r).ok());
    EXPECT_TRUE(store->dirty());

    auto one = load_delivery(*store, 2);
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ(**one, record(2, 5, 200));
    auto missing = load_delivery(*store, 99);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    // An id in use is never replaced: the older record stays as it was.
    auto again = record(2, 9, 999);
    EXPECT_FALSE(insert_delivery(*store, again).ok());
    EXPECT_EQ(**load_delivery(*store, 2), record(2, 5, 200));

    // Event texts that can't be read give an empty list, not an error.
    for (const char* text : {"not json", "[]", R"({"t":1})", "[1,2]", R"([{"t":1}])",
                             R"([{"kind":"queued"},{"t":2,"kind":"confirmed"}])"}) {
        // Writes the column directly, past the strict writer. The last text has a readable second
        // event, yet the whole list comes back empty: one bad event drops the others too.
        run(*store, "UPDATE deliveries SET events = ?1 WHERE packet_id = 3", text);
        auto broken = load_delivery(*store, 3);
        ASSERT_TRUE(broken.ok() && broken->has_value()) << text;
        EXPECT_TRUE((*broken)->events.empty()) << text;
    }
    // Unlike the events text, a port too large for its field fails the whole load; a negative one
    // loads unchanged.
    run(*store, "UPDATE deliveries SET port = 4294967296 WHERE packet_id = 4");
    EXPECT_FALSE(load_delivery(*store, 4).ok());
    run(*store, "UPDATE deliveries SET port = -5 WHERE packet_id = 4");
    EXPECT_EQ((*load_delivery(*store, 4))->port, -5);

    // Returns just the packet ids in the order loaded, which is enough to check sorting, filters
    // and limit at once.
    auto packets = [&](std::optional<std::uint32_t> to, std::int64_t since, std::int64_t limit) {
        auto rows = load_deliveries(*store, since, to, limit);
        EXPECT_TRUE(rows.ok());
        std::vector<std::uint32_t> ids;
        for (const auto& r : *rows) ids.push_back(r.packet_id);
        return ids;
    };
    // Newest first: times 300, 200, 100 and 50 belong to packets 3, 2, 1 and 4. The limit cuts
    // after sorting, so 2 keeps the newest two.
    EXPECT_EQ(packets(std::nullopt, 0, 10), (std::vector<std::uint32_t>{3, 2, 1, 4}));
    EXPECT_EQ(packets(std::nullopt, 0, 2), (std::vector<std::uint32_t>{3, 2}));
    // The start time is inclusive: packet 1 at exactly 100 stays, packet 4 at 50 goes.
    EXPECT_EQ(packets(std::nullopt, 100, 10), (std::vector<std::uint32_t>{3, 2, 1}));
    EXPECT_EQ(packets(5, 0, 10), (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(packets(proto::kBroadcastNode, 0, 10), (std::vector<std::uint32_t>{1}));
}

TEST_F(DeliveryStore, DuplicatesAreNotStored) {
    ASSERT_TRUE(insert_delivery(*store, record(7, kTo, 0)).ok());
    auto relay = [](std::uint32_t byte, float snr, std::int64_t t) {
        DeliveryEvent e = ev(t, "relayHeard");
        e.relay = byte;
        e.snr = snr;
        return e;
    };
    auto by = [](std::string kind, std::uint32_t node, std::optional<std::string> code) {
        DeliveryEvent e = ev(3, std::move(kind));
        e.by = node;
        e.code = std::move(code);
        return e;
    };
    // What counts as a duplicate depends on the kind. A relayHeard is matched by its relay byte,
    // whatever its snr and time; a second "repeated" is dropped even at another time; an error
    // needs both the same reporter and the same code. Identical "queued", "retry" and "ack" events
    // are stored again.
    const std::pair<DeliveryEvent, bool> steps[] = {
        {relay(1, 5.0f, 2), true},
        {relay(1, 9.0f, 3), false},
        {relay(2, 5.0f, 2), true},
        {ev(4, "repeated"), true},
        {ev(5, "repeated"), false},
        {ev(4, "queued"), true},
        {ev(4, "queued"), true},
        {ev(4, "retry"), true},
        {ev(4, "retry"), true},
        {by("ack", 9, {}), true},
        {by("ack", 9, {}), true},
        {by("error", 9, "NO_ROUTE"), true},
        {by("error", 9, "NO_ROUTE"), false},
        {by("error", 9, "TIMEOUT"), true},
        {by("error", 8, "TIMEOUT"), true},
    };
    // Starts at 1 for the "handed" event from record(). Twelve of the fifteen steps are kept, so
    // the list ends with 13 events.
    std::size_t stored = 1;
    for (const auto& [event, kept] : steps) {
        ASSERT_TRUE(add(7, event).ok());
        stored += kept;
        EXPECT_EQ((*load_delivery(*store, 7))->events.size(), stored)
            << delivery_kind_text(event.kind);
    }
    // Each call still sends its "delivery" event.
    std::size_t deliveries = 0;
    for (const auto& e : take()) deliveries += e.starts_with("delivery ");
    // Fifteen calls give fifteen events, the three dropped duplicates included.
    EXPECT_EQ(deliveries, std::size(steps));
}

TEST_F(DeliveryStore, StatusFollowsTheVerdict) {
    ASSERT_TRUE(insert_delivery(*store, record(8, kTo, 1000)).ok());
    message(8, kTo);
    DeliveryEvent confirmed = ev(4300, "confirmed");
    confirmed.by = kTo;
    confirmed.relay = 0;
    DeliveryEvent error = ev(5, "error");
    error.by = kNode;
    error.code = "TIMEOUT";
    // Each row holds the event, the status and error it leaves, and whether a "status" event is
    // sent. The second "repeated" is sent a status event although "delivered" stays as it was, so
    // that event doesn't mean the text changed. Steps build on one another and must keep their
    // order.
    const std::tuple<DeliveryEvent, const char*, bool> steps[] = {
        {ev(2, "queued"), "sending|", false}, {ev(3, "repeated"), "sent|", true},
        {confirmed, "delivered|", true},      {ev(6, "repeated"), "delivered|", true},
        {error, "delivered|", true},  // "delivered" ranks above "failed"; the verdict stays
                                      // confirmed
    };
    for (const auto& [event, status, announced] : steps) {
        // Clears what the previous step sent, so front() and back() below belong to this event.
        // When a status is announced it comes before the delivery event.
        take();
        ASSERT_TRUE(add(8, event).ok());
        EXPECT_EQ(status_of(8), status) << delivery_kind_text(event.kind);
        auto sent = take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().starts_with("status "), announced) << delivery_kind_text(event.kind);
        EXPECT_TRUE(sent.back().starts_with("delivery ")) << delivery_kind_text(event.kind);
    }

    // A fresh packet without a confirmation, so the same error now decides the status. The
    // verdict's title becomes the message's error text, and a later retry doesn't undo it.
    ASSERT_TRUE(insert_delivery(*store, record(9, kTo, 0)).ok());
    message(9, kTo);
    ASSERT_TRUE(add(9, error).ok());
    EXPECT_EQ(status_of(9), "failed|Nobody heard it");
    ASSERT_TRUE(add(9, ev(7, "retry")).ok());
    EXPECT_EQ(status_of(9), "failed|Nobody heard it");

    ASSERT_TRUE(insert_delivery(*store, record(10, kTo, 0)).ok());
    message(10, kTo);
    take();
    ASSERT_TRUE(add(10, ev(9, "noConfirmation")).ok());
    EXPECT_EQ(status_of(10), "unconfirmed|No report back at all");
    const auto sent = take();
    ASSERT_EQ(sent.size(), 2u);
    // The delivery event carries the full record with the new event already added, then the
    // verdict worked out from it. No node is stored for kTo, so the text shows its id, !1234563c.
    EXPECT_EQ(
        sent[1],
        R"(delivery {"delivery":{"packetId":10,"fromNode":43981,"toNode":305419836,"channel":2,"port":1,"time":0,"hopLimit":3,"pki":true,"events":[{"t":1,"kind":"handed"},{"t":9,"kind":"noConfirmation"}]},)"
        R"("verdict":{"outcome":"unconfirmed","title":"No report back at all",)"
        R"("detail":"Your radio was given it but nothing came back: no relay was heard and !1234563c didn't answer. Normally the radio reports \"gave up\" after its retries; this time it said nothing.",)"
        R"("causes":["The connection to your radio dropped or the radio restarted while sending","Your radio's send queue is stuck behind other messages"],)"
        R"("steps":[{"label":"Check this radio","action":"radioCheck"},{"label":"Send it again","action":"resend"}]}})");

    // No record: nothing happens.
    take();
    // An unknown packet is not an error: the call succeeds and sends neither a status nor a
    // delivery event.
    EXPECT_TRUE(add(404, ev(1, "queued")).ok());
    EXPECT_TRUE(take().empty());
}

TEST_F(DeliveryStore, TheSnrReachesThePageWidened) {
    ASSERT_TRUE(insert_delivery(*store, record(11, kTo, 0)).ok());
    DeliveryEvent heard = ev(2, "relayHeard");
    heard.relay = 0x3c;
    heard.snr = 6.2f;
    ASSERT_TRUE(add(11, heard).ok());
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    // The float nearest 6.2 is 6.199999809265137 as a double, and the event sent shows those
    // digits. The stored column uses the short 6.2 instead, so the two texts for one event differ.
    EXPECT_NE(sent[0].find(R"({"t":2,"kind":"relayHeard","relay":60,"snr":6.199999809265137})"),
              std::string::npos)
        << sent[0];
    // The store's own float form must stay different from the widened number, or the check above
    // would no longer tell them apart.
    EXPECT_NE(store::float_json(6.2f), nlohmann::json(6.199999809265137));
}

TEST_F(DeliveryStore, RelayBytesResolveToOneStoredNode) {
    auto node = [&](std::uint32_t num, std::optional<int> hops) {
        nlohmann::json info = nlohmann::json::object();
        if (hops) info["hopsAway"] = *hops;
        ASSERT_TRUE(store::upsert_node(*store, num, info, store::NodeUpdate::record).ok());
    };
    // A relay byte is the low byte of a node number: 0x13c, 0x23c and 0x33c share 0x3c. While just
    // one stored node matches, it is taken even at two hops.
    node(0x0000013c, 2);
    EXPECT_EQ(resolve_relay_node(*store, kNode, 0x3c), 0x0000013cu);
    // Byte 0 names no relay, so there is no answer to look for.
    EXPECT_EQ(resolve_relay_node(*store, kNode, 0), std::nullopt);
    EXPECT_EQ(resolve_relay_node(*store, 0x0000013c, 0x3c), std::nullopt);  // the excluded one
    node(0x0000023c, 0);
    EXPECT_EQ(resolve_relay_node(*store, kNode, 0x3c), 0x0000023cu);  // the only neighbour
    node(0x0000033c, 0);
    EXPECT_EQ(resolve_relay_node(*store, kNode, 0x3c), std::nullopt);  // two neighbours
    // No stored node ends in 3d, which gives the same nullopt as an undecided match.
    EXPECT_EQ(resolve_relay_node(*store, kNode, 0x3d), std::nullopt);
}

TEST(DeliveryTally, CountsDirectMessagesByOutcome) {
    auto rec = [](std::uint32_t to, std::vector<DeliveryEvent> events) {
        DeliveryRecord r;
        r.to_node = to;
        r.events = std::move(events);
        return r;
    };
    auto with_code = [](std::string kind, std::optional<std::string> code) {
        DeliveryEvent e = ev(1, std::move(kind));
        e.code = std::move(code);
        return e;
    };
    // The broadcast is left out, so eight records count. The queued and the empty one are waiting;
    // "confirmed" beats an earlier error; a lone "noConfirmation" is unconfirmed, but after a
    // refusal the record is failed. A failed record adds one error, from its last failure:
    // "refused" then NO_ROUTE counts as NO_ROUTE, and a failure without a code counts under its
    // kind, "sendFailed".
    const std::vector<DeliveryRecord> records = {
        rec(proto::kBroadcastNode, {ev(1, "handed")}),
        rec(5, {ev(1, "handed"), ev(2, "queued")}),
        rec(5, {}),
        rec(5, {with_code("error", "NO_ROUTE"), ev(3, "confirmed")}),
        rec(5, {with_code("error", "NO_ROUTE")}),
        rec(5, {with_code("refused", "3"), with_code("error", "NO_ROUTE")}),
        rec(5, {with_code("error", "NO_ROUTE"), with_code("sendFailed", std::nullopt)}),
        rec(5, {ev(1, "noConfirmation")}),
        rec(5, {with_code("refused", "3"), ev(2, "noConfirmation")}),
    };
    const DeliveryTally tally = tally_delivery_outcomes(records);
    // The outcomes add up to the total: 1 + 1 + 4 + 2 = 8, and the error counts 2 + 1 + 1 match
    // the 4 failed.
    EXPECT_EQ(tally,
              (DeliveryTally{8, 1, 1, 4, 2, {{"NO_ROUTE", 2}, {"sendFailed", 1}, {"3", 1}}}));
    const auto tally_json = [](const DeliveryTally& t) {
        std::string out;
        json::JsonWriter w(out);
        write_delivery_tally(w, t);
        return out;
    };
    EXPECT_EQ(
        tally_json(tally),
        R"({"sent":8,"confirmed":1,"unconfirmed":1,"failed":4,"waiting":2,"errors":[["NO_ROUTE",2],["sendFailed",1],["3",1]]})");
    // With nothing to count the members are still written, errors as an empty list.
    EXPECT_EQ(tally_json({}),
              R"({"sent":0,"confirmed":0,"unconfirmed":0,"failed":0,"waiting":0,"errors":[]})");
}

}  // namespace
}  // namespace vantrel::delivery
