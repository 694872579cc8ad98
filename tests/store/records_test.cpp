/*
 * Exercises the record functions of the store: merging JSON, updating nodes, tracking their keys,
 * storing messages with their status, and recording receipts and listening spans. Apart from the
 * merge cases, each test opens a store through the StoreTest fixture, changes it with those
 * functions or raw SQL, and then checks the returned record or the rows read back. Results are
 * often nested: the outer value says whether the call worked, the inner optional whether a row was
 * written or found. Each connection taken with lock() goes out of scope before the next record
 * function is called, an order new tests should keep.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace vantrel::store {
namespace {

using testing::StoreTest;

// Only two objects merge, at every depth: updating c to 9 inside a.b leaves its neighbour d at 2.
// When either side is an array or a scalar, the update replaces the old value whole, so [1,2,3]
// with [4] gives [4]. Unlike a JSON Merge Patch, a null in the update is stored as a value and
// doesn't remove the member.
TEST(MergeJson, MergesObjectsMemberByMemberAndReplacesEverythingElse) {
    struct Case {
        const char* old_value;
        const char* update;
        const char* merged;
    };
    const Case cases[] = {
        {R"({"a":1,"user":{"longName":"A","publicKey":"k"}})", R"({"user":{"longName":"B"}})",
         R"({"a":1,"user":{"longName":"B","publicKey":"k"}})"},
        {R"({"position":{"lat":1,"alt":5}})", R"({"position":{"lat":2}})",
         R"({"position":{"alt":5,"lat":2}})"},
        {R"({"a":{"x":1}})", R"({"a":3})", R"({"a":3})"},
        {R"({"a":3})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {R"({"list":[1,2,3]})", R"({"list":[4]})", R"({"list":[4]})"},
        {R"({"a":1})", R"({"b":null})", R"({"a":1,"b":null})"},
        {R"([1,2])", R"({"a":1})", R"({"a":1})"},
        {R"({"a":1})", R"(7)", R"(7)"},
        {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":9}}})", R"({"a":{"b":{"c":9,"d":2}}})"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.old_value);
        merge_json(value, json::parse(c.update));
        EXPECT_EQ(value, json::parse(c.merged)) << c.old_value << " + " << c.update;
    }
}

TEST_F(StoreTest, NodeHeardNowTakesTheCurrentTime) {
    auto store = open();
    // The two clock readings bracket the call, so the bounds hold whether or not time moves during
    // the upsert.
    const auto before = clock->unix_ms();
    auto node = upsert_node(*store, 5, json{{"num", 5}}, NodeUpdate::heard);
    const auto after = clock->unix_ms();
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node->first_seen, node->last_heard);
    EXPECT_GE(node->last_heard, before);
    EXPECT_LE(node->last_heard, after);
    EXPECT_TRUE(store->dirty());

    // A report from the node database with an older "lastHeard" leaves it unchanged.
    const std::int64_t older = node->last_heard / 1000 - 100;
    // "lastHeard" comes in seconds while last_heard is kept in milliseconds, hence the division.
    // If last_heard were 1'700'000'000'500, older would be 1'699'999'900, which is 100.5 s
    // earlier, and the upsert has to keep the later time.
    auto again = upsert_node(*store, 5, json{{"lastHeard", older}}, NodeUpdate::record);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->last_heard, node->last_heard);
    EXPECT_EQ(again->first_seen, node->first_seen);
}

TEST_F(StoreTest, ReportedLastHeardCountsOnlyWhenItIsAnIntegerThatFits) {
    struct Case {
        json last_heard;
        std::int64_t expected;
    };
    // Accepted seconds are multiplied by 1000 in 64 bits: 4'294'967'295 fits an unsigned 32-bit
    // integer, but its milliseconds don't. The string and the floating-point value are refused for
    // their type even though they spell plausible times.
    const Case cases[] = {
        {1'700'000'000, 1'700'000'000'000},
        {json(4'294'967'295u), 4'294'967'295'000},
        {"1700000000", 0},
        {1.5e9, 0},
        {-5, 0},
        {json(std::int64_t{1} << 62), 0},  // seconds whose milliseconds overflow
        {json(std::numeric_limits<std::uint64_t>::max()), 0},  // beyond the signed range
        {nullptr, 0},
    };
    // The increment before each upsert gives every case its own node, 101 to 108. With a shared
    // node, a time accepted earlier would remain and hide whether a later value was refused.
    std::uint32_t num = 100;
    auto store = open();
    for (const auto& c : cases) {
        auto node =
            upsert_node(*store, ++num, json{{"lastHeard", c.last_heard}}, NodeUpdate::record);
        ASSERT_TRUE(node.ok()) << c.last_heard;
        // A refused value leaves a new node at 0. NodeUpdate::record doesn't fall back to the
        // current time, as NodeUpdate::heard does.
        EXPECT_EQ(node->last_heard, c.expected) << c.last_heard;
    }
}

TEST_F(StoreTest, NodeInfoAccumulatesAndReadsBack) {
    auto store = open();
    ASSERT_TRUE(upsert_node(*store, 7,
                            json::parse(R"({"num":7,"user":{"longName":"Alpha","publicKey":"A"},
                                            "position":{"latitudeI":1}})"),
                            NodeUpdate::record)
                    .ok());
    // No "user" member: the stored user fields and key stay.
    auto node = upsert_node(*store, 7, json::parse(R"({"snr":5.5,"position":{"time":9}})"),
                            NodeUpdate::heard);
    ASSERT_TRUE(node.ok());
    // Both reports contribute to "position": latitudeI comes from the first and time from the
    // second, so nested objects are merged with the stored ones and not replaced.
    const auto expected = json::parse(R"({"num":7,"snr":5.5,"user":{"longName":"Alpha",
        "publicKey":"A"},"position":{"latitudeI":1,"time":9}})");
    EXPECT_EQ(node->info, expected);
    EXPECT_FALSE(node->key_changed);

    // Without a "lastHeard" this node keeps last_heard 0, which places it behind node 9 with its 5
    // in the list below.
    ASSERT_TRUE(upsert_node(*store, 8, json::object(), NodeUpdate::record).ok());
    {
        // A stored text that isn't JSON reads as null in the list and as {} in an upsert.
        auto conn = store->lock();
        // Raw SQL is needed here because upsert_node takes a json value that is already parsed and
        // so can't be handed broken text.
        ASSERT_TRUE(conn->run("INSERT INTO nodes(num, info, first_seen, last_heard) VALUES (9, "
                              "'{broken', 1, 5)")
                        .ok());
    }
    auto nodes = load_nodes(*store);
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[0].num, 7u);  // most recently heard first
    EXPECT_EQ((*nodes)[0].info, expected);
    EXPECT_EQ((*nodes)[1].num, 9u);
    EXPECT_TRUE((*nodes)[1].info.is_null());
    EXPECT_EQ((*nodes)[2].num, 8u);

    // Only the unreadable info is started afresh. The times sit in their own columns, so
    // first_seen 1 and last_heard 5 survive, and this update brings no newer time.
    auto repaired = upsert_node(*store, 9, json{{"a", 1}}, NodeUpdate::record);
    ASSERT_TRUE(repaired.ok());
    EXPECT_EQ(repaired->info, (json{{"a", 1}}));
    EXPECT_EQ(repaired->first_seen, 1);
    EXPECT_EQ(repaired->last_heard, 5);

    EXPECT_EQ(json::parse(node_row_text((*nodes)[0]).text),
              (json{{"num", 7},
                    {"info", expected},
                    {"firstSeen", (*nodes)[0].first_seen},
                    {"lastHeard", (*nodes)[0].last_heard},
                    {"keyChanged", false},
                    {"previousKey", nullptr}}));
}

TEST_F(StoreTest, PublicKeyChangesAreTracked) {
    auto store = open();
    // Returns an empty StoredNode on failure because the ASSERT macros of GoogleTest can't be used
    // in a function that returns a value.
    auto report = [&](const char* key) {
        auto node =
            upsert_node(*store, 3, json{{"user", {{"publicKey", key}}}}, NodeUpdate::record);
        EXPECT_TRUE(node.ok());
        return node.ok() ? *node : StoredNode{};
    };
    auto stored_key = [&] {
        auto conn = store->lock();
        auto stmt = conn->prepare("SELECT public_key FROM nodes WHERE num = 3");
        EXPECT_TRUE(stmt.ok() && *stmt->step());
        // The single star unwraps the result only and leaves the optional, so a NULL column can be
        // compared with std::nullopt.
        return *stmt->column_optional_text(0);
    };

    // An empty key is no key; the first real key is taken without a flag.
    EXPECT_FALSE(report("").key_changed);
    EXPECT_EQ(stored_key(), std::nullopt);
    EXPECT_FALSE(report("A").key_changed);
    EXPECT_EQ(stored_key(), "A");
    EXPECT_FALSE(report("A").key_changed);

    auto changed = report("B");
    EXPECT_TRUE(changed.key_changed);
    EXPECT_EQ(changed.previous_key, "A");
    // B now equals the stored key, yet this repeat must neither clear the flag nor move B into
    // previous_key, or the user would lose sight of the change from A.
    auto again = report("B");
    EXPECT_TRUE(again.key_changed);  // stays flagged until accepted
    EXPECT_EQ(again.previous_key, "A");
    EXPECT_EQ(stored_key(), "B");

    // Accepting clears both the flag and the previous key. B remains the known key, so reporting
    // it again raises nothing.
    ASSERT_TRUE(accept_node_key(*store, 3).ok());
    auto accepted = report("B");
    EXPECT_FALSE(accepted.key_changed);
    EXPECT_EQ(accepted.previous_key, std::nullopt);
}

TEST_F(StoreTest, DeletingANodeKeepsItsMessages) {
    auto store = open();
    // Two nodes get the same set of rows, so a count of 1 afterwards shows that the deletion took
    // the rows of node 1 and spared those of node 2.
    for (std::uint32_t num : {1u, 2u}) {
        ASSERT_TRUE(upsert_node(*store, num, json::object(), NodeUpdate::heard).ok());
        run(*store, "INSERT INTO positions VALUES (?1, 1, 0.0, 0.0, NULL, 0)", num);
        run(*store, "INSERT INTO telemetry VALUES (?1, 1, '{}')", num);
        run(*store, "INSERT INTO traceroutes(num, time, data) VALUES (?1, 1, '{}')", num);
        run(*store,
            "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
            "outgoing, status) VALUES ('ch:0', 1, ?1, 3, 0, 'a', 1, 0, 'x')",
            num);
    }
    ASSERT_TRUE(delete_node(*store, 1).ok());
    // A table name can't be a bound SQL parameter, so it is joined into the text from this fixed
    // list.
    for (const char* table : {"nodes", "positions", "telemetry", "traceroutes"})
        EXPECT_EQ(count(*store, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 2);
}

StoredMessage incoming(std::uint32_t packet_id, std::uint32_t from) {
    StoredMessage m;
    m.conv = "ch:0";
    m.packet_id = packet_id;
    m.from_node = from;
    m.to_node = 0xFFFFFFFF;
    m.text = "hello";
    m.time = 1000;
    m.status = "received";
    return m;
}

// Starts out as "sending", the state from which the status tests apply their words.
StoredMessage outgoing(std::uint32_t packet_id) {
    StoredMessage m = incoming(packet_id, 1);
    m.outgoing = true;
    m.status = "sending";
    return m;
}

TEST_F(StoreTest, IncomingDuplicatesAreStoredOnce) {
    auto store = open();
    struct Case {
        StoredMessage message;
        bool stored;
    };
    // The cases share one store, so their order matters: a row counts as a duplicate only against
    // those before it. An incoming message is recognised by packet id and sender together.
    const Case cases[] = {
        {incoming(10, 5), true}, {incoming(10, 5), false},  // heard again through another relay
        {incoming(10, 6), true},                            // same packet id, other sender
        {incoming(0, 5), true},                             // packet id 0 is never a duplicate
        {incoming(0, 5), true},  {outgoing(20), true},      // outgoing messages always get a row
        {outgoing(20), true},    {outgoing(10), true},
    };
    std::int64_t last_id = 0;
    for (const auto& c : cases) {
        // A duplicate isn't an error: the call succeeds and returns an empty optional.
        auto result = insert_message(*store, c.message);
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result->has_value(), c.stored) << c.message.packet_id;
        if (c.stored) {
            EXPECT_GT((*result)->id, last_id);
            last_id = (*result)->id;
        }
    }
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 7);
}

TEST_F(StoreTest, MessageFieldsRoundTrip) {
    auto store = open();
    // Both numbers lie above the signed 32-bit range, so a column read back as a signed int would
    // turn them negative.
    StoredMessage full = incoming(0xFFFFFFFE, 0x8000'0001);
    full.channel = 7;
    full.error = "oops";
    // 5.1 has no exact float form. Widened to double it would print as 5.099999904632568, so the
    // expected text below also checks that the value is written with float precision.
    full.snr = 5.1f;
    full.rssi = -120;
    full.hops = 3;
    full.via_mqtt = true;
    full.pki = true;
    full.reply_id = 0xFFFFFFFF;
    full.emoji = true;
    // The second message leaves its optional fields unset, so absent values make the round trip as
    // well as present ones.
    for (const auto& m : {full, incoming(1, 2)}) {
        auto stored = insert_message(*store, m);
        ASSERT_TRUE(stored.ok() && stored->has_value());
        auto conn = store->lock();
        auto stmt = conn->prepare(std::string("SELECT ") + kMessageColumns +
                                  " FROM messages WHERE id = ?1");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, (*stored)->id).ok());
        auto rows = collect_message_rows(*stmt);
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front(), **stored);
    }
    // The members in their fixed order.
    const std::string expected =
        R"({"id":1,"conv":"ch:0","packetId":4294967294,"fromNode":2147483649,)"
        R"("toNode":4294967295,"channel":7,"text":"hello","time":1000,"outgoing":false,)"
        R"("status":"received","error":"oops","snr":5.1,"rssi":-120,"hops":3,"viaMqtt":true,)"
        R"("pki":true,"replyId":4294967295,"emoji":true})";
    full.id = 1;
    // Compared as text, since parsing first would hide the member order and the way numbers are
    // written.
    EXPECT_EQ(message_text(full).text, expected);
    EXPECT_EQ(json::parse(message_text(incoming(1, 2)).text)["snr"], nullptr);
}

// The cases give this order: "sending" and "queued" come before "sent", then "failed" and
// "unconfirmed", then "delivered". A step back is refused, while "failed" and "unconfirmed" may
// replace each other in both directions.
TEST_F(StoreTest, StatusChangesFollowTheirRank) {
    struct Case {
        std::vector<const char*> words;  // applied in order to a message stored as "sending"
        std::vector<bool> applied;
        const char* final_status;
    };
    const Case cases[] = {
        {{"sent", "delivered", "sent"}, {true, true, false}, "delivered"},
        {{"sent", "failed"}, {true, true}, "failed"},
        {{"unconfirmed", "failed", "unconfirmed"}, {true, true, true}, "unconfirmed"},
        {{"delivered", "failed", "unconfirmed"}, {true, false, false}, "delivered"},
        {{"sent", "sending"}, {true, false}, "sent"},
        {{"sending", "queued"}, {true, true}, "queued"},
    };
    std::uint32_t packet = 100;
    auto store = open();
    for (const auto& c : cases) {
        ++packet;
        ASSERT_TRUE(insert_message(*store, outgoing(packet)).ok());
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            // The string_view makes this a comparison of characters; two const char* values would
            // be compared by address.
            const std::optional<std::string> error = std::string_view(c.words[i]) == "failed"
                                                         ? std::optional<std::string>("no route")
                                                         : std::nullopt;
            auto result = set_message_status(*store, packet, c.words[i], error);
            ASSERT_TRUE(result.ok());
            ASSERT_EQ(result->has_value(), c.applied[i]) << c.words[i];
            if (c.applied[i]) {
                EXPECT_EQ((*result)->status, c.words[i]);
                // An applied change replaces the error too. In the third case "failed" stores "no
                // route" and the following "unconfirmed" clears it again.
                EXPECT_EQ((*result)->error, error);
            }
        }
        auto conn = store->lock();
        auto stmt = conn->prepare("SELECT status FROM messages WHERE packet_id = ?1");
        ASSERT_TRUE(stmt->bind(1, packet).ok());
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->column_text(0), c.final_status);
    }
}

TEST_F(StoreTest, StatusGoesToTheNewestOutgoingMessageOnly) {
    auto store = open();
    // Shares packet id 50 with the outgoing messages below, to show that a status report never
    // lands on a received message.
    ASSERT_TRUE(insert_message(*store, incoming(50, 9)).ok());
    auto none = set_message_status(*store, 50, "delivered", std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    auto first = insert_message(*store, outgoing(50));
    auto second = insert_message(*store, outgoing(50));
    auto updated = set_message_status(*store, 50, "sent", std::nullopt);
    ASSERT_TRUE(updated.ok() && updated->has_value());
    EXPECT_EQ((*updated)->id, (*second)->id);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages WHERE status = 'sent'"), 1);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages WHERE status = 'sending' AND id = " +
                                std::to_string((*first)->id)),
              1);
}

TEST_F(StoreTest, FirstReceiptWinsAndReadsBack) {
    auto store = open();
    EXPECT_TRUE(*insert_receipt(*store, 10, 5, 100, 1, true, -7.25f, 2));
    // The repeat differs in time, flag and signal values, so the row read back below shows that a
    // refused receipt overwrites nothing.
    EXPECT_FALSE(*insert_receipt(*store, 10, 5, 200, 1, false, std::nullopt, std::nullopt));
    EXPECT_TRUE(*insert_receipt(*store, 11, 5, 50, 1, false, std::nullopt, std::nullopt));
    EXPECT_TRUE(*insert_receipt(*store, 10, 6, 100, 1, false, std::nullopt, std::nullopt));

    auto conn = store->lock();
    auto stmt = conn->prepare(kReceiptRowsSql);
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_all(std::uint32_t{5}, std::int64_t{0}).ok());
    std::vector<ReceiptRow> rows;
    for (;;) {
        auto row = next_receipt_row(*stmt);
        ASSERT_TRUE(row.ok());
        if (!row->has_value()) break;
        rows.push_back(**row);
    }
    // The receipt for 6 is absent because 5 was bound, and the one at time 50 comes before the one
    // at 100 although it was inserted later.
    EXPECT_EQ(rows, (std::vector<ReceiptRow>{{11, 50, false, std::nullopt, std::nullopt},
                                             {10, 100, true, -7.25f, 2}}));
}

TEST_F(StoreTest, ListeningSpansOpenAndClose) {
    auto store = open();
    ASSERT_TRUE(listening_begin(*store, 100).ok());
    ASSERT_TRUE(listening_touch(*store, 150).ok());
    ASSERT_TRUE(listening_end(*store, 180).ok());
    EXPECT_FALSE(store->dirty());  // the end is saved at once
    EXPECT_TRUE(std::filesystem::exists(file()));
    // This span gets no listening_end. The start at 300 closes it at its last touch, 250, so the
    // unobserved time from 250 to 300 isn't counted as listening.
    ASSERT_TRUE(listening_begin(*store, 200).ok());
    ASSERT_TRUE(listening_touch(*store, 250).ok());
    // A new start closes a span left open.
    ASSERT_TRUE(listening_begin(*store, 300).ok());

    auto spans = [&](std::int64_t since, std::int64_t now) {
        auto conn = store->lock();
        auto stmt = conn->prepare(kListeningSpansSql);
        EXPECT_TRUE(stmt.ok());
        EXPECT_TRUE(stmt->bind_all(since, now).ok());
        std::vector<ListeningSpan> out;
        for (;;) {
            auto span = next_listening_span(*stmt);
            EXPECT_TRUE(span.ok());
            // Leaving on an error as well as at the end keeps a failing query from looping
            // forever, since EXPECT_TRUE doesn't stop the lambda.
            if (!span.ok() || !span->has_value()) return out;
            out.push_back(**span);
        }
    };
    // The span still open ends at the time of the document.
    EXPECT_EQ(spans(0, 999), (std::vector<ListeningSpan>{{100, 180}, {200, 250}, {300, 999}}));
    // The span from 100 to 180 ended before 200 and drops out, while the one that starts exactly
    // at 200 is kept.
    EXPECT_EQ(spans(200, 999), (std::vector<ListeningSpan>{{200, 250}, {300, 999}}));
}

}  // namespace
}  // namespace vantrel::store
