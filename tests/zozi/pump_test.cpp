// Scripted radio traffic through the event pump into a real store: the rows it leaves and the
// exact events it sends.
#include <gtest/gtest.h>

#include <functional>

#include "delivery/delivery.h"
#include "proto/ports.h"
#include "store/records.h"
#include "store/tracks.h"

#include "zozi/packet.h"
#include "zozi_fixture.h"

namespace vantrel::zozi {
namespace {

using namespace testing;

// The cases fill these members by position, so their order is part of how the table is written.
// texts and before come last and have defaults, which lets a case stop after rows. The test moves
// script out of a Case, so each one can run once; cases() builds new ones on every call.
struct Case {
    const char* name;
    std::vector<proto::FromRadio> script;
    // Compared as a whole list, so a missing, extra or reordered event fails the case. A bare T
    // stands where a node's own firstSeen and lastHeard would be, which leaves those two times
    // unchecked; the lastHeard inside info is still compared.
    std::vector<std::string> events;
    // (query giving one integer, expected value)
    std::vector<std::pair<std::string, std::int64_t>> rows;
    // (query giving one text, expected text)
    std::vector<std::pair<std::string, std::string>> texts = {};
    // Rows the store holds before the script runs.
    std::function<void(store::Store&)> before = {};
};

// A record with no events yet, so the events a case expects are exactly those its script adds. The
// time of 1 ms shows up in the verdict of a confirmed delivery: 1700000000000 - 1 ms is printed as
// 1700000000.0 s. The function shares its name with the namespace; delivery::insert_delivery(s,
// delivery(77, 9)) still works because a name before :: is looked up without regard to functions.
delivery::DeliveryRecord delivery(std::uint32_t id, std::uint32_t to) {
    delivery::DeliveryRecord r;
    r.packet_id = id;
    r.from_node = kOwn;
    r.to_node = to;
    r.time = 1;
    r.hop_limit = 3;
    return r;
}

// Takes a plain number rather than an enum value, so a case can send a reason that is no routing
// code, such as 12. The emplace selects the error_reason alternative even for 0, so a reason of 0
// is sent as a set member and not as an empty Routing.
proto::Bytes routing_bytes(std::int32_t reason) {
    proto::Routing r;
    r.variant.emplace<proto::Routing::error_reason>(reason);
    return encoded(r);
}

// Battery level is the one metric set, so the expected JSON holds batteryLevel and nothing else
// under deviceMetrics. The report carries no time of its own; the event shows the test clock's
// 1700000000000 instead.
proto::Bytes telemetry_bytes(std::uint32_t battery) {
    proto::Telemetry t;
    proto::DeviceMetrics m;
    m.battery_level = battery;
    t.variant = m;
    return encoded(t);
}

// Coordinates are the raw integers of the message, not degrees: 10 and 20 come back as latitudeI
// 10 and longitudeI 20 without scaling.
proto::Bytes position_bytes(std::int32_t lat, std::int32_t lon) {
    proto::Position p;
    p.latitude_i = lat;
    p.longitude_i = lon;
    return encoded(p);
}

// Each case sits in its own block, so header names such as h can be used again. The expected
// message ids start at 1 in each case that has a message, which relies on the test emptying the
// tables before every script.
std::vector<Case> cases() {
    std::vector<Case> out;
    {
        // The hops in the events come from the two hop fields: hop_start 3 minus hop_limit 1 gives
        // 2. The channel gives the conversation, so channel 2 becomes ch:2. Cases that leave the
        // hop fields out expect hops to be null rather than 0.
        Header h{.from = 5,
                 .to = proto::kBroadcastNode,
                 .id = 100,
                 .channel = 2,
                 .snr = 6.5f,
                 .hop_start = 3,
                 .hop_limit = 1};
        // Both packets have the same sender and id. The repeat is reported as heard and updates
        // the node again, but gives no second message event or row. The byte 0xff is not valid
        // UTF-8, so the text is expected with the replacement character in its place, which keeps
        // the event valid text. A broadcast text leaves no receipt, unlike the direct one in the
        // next case.
        out.push_back(
            {"channel text is stored once and announced once",
             {packet(h, 1, bytes("hi\xff")), packet(h, 1, bytes("hi\xff"))},
             {R"(heard {"from":5,"hops":2,"port":1,"rssi":null,"seq":null,"snr":6.5,"viaMqtt":false})",
              R"(node {"num":5,"info":{"hopsAway":2,"lastHeard":1700000000,"snr":6.5},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})",
              R"(message {"id":1,"conv":"ch:2","packetId":100,"fromNode":5,"toNode":4294967295,"channel":2,"text":"hi�","time":1700000000000,"outgoing":false,"status":"received","error":null,"snr":6.5,"rssi":null,"hops":2,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})",
              R"(heard {"from":5,"hops":2,"port":1,"rssi":null,"seq":null,"snr":6.5,"viaMqtt":false})",
              R"(node {"num":5,"info":{"hopsAway":2,"lastHeard":1700000000,"snr":6.5},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})"},
             {{"SELECT count(*) FROM messages WHERE conv = 'ch:2'", 1},
              {"SELECT count(*) FROM receipts", 0}}});
    }
    {
        // rx_time is in seconds and dates the message: 1600000000 becomes 1600000000000 ms. The
        // node's lastHeard still follows the test clock at 1700000000, so an old packet doesn't
        // move it back.
        Header h{
            .from = 9, .to = kOwn, .id = 7, .reply_id = 100, .emoji = 1, .rx_time = 1'600'000'000};
        // The conversation is named after the sender, dm:9, since the packet is addressed to the
        // own node (43981). The four bytes are one thumbs-up character and travel as ordinary text
        // on port 1; reply_id and emoji are what make it a reaction. The receipt is looked up by
        // sender, packet id and port together.
        out.push_back(
            {"a reaction to own is a direct message with a receipt",
             {packet(h, 1, bytes("\xf0\x9f\x91\x8d"))},
             {R"(heard {"from":9,"hops":null,"port":1,"rssi":null,"seq":null,"snr":null,"viaMqtt":false})",
              R"(node {"num":9,"info":{"lastHeard":1700000000},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})",
              R"(message {"id":1,"conv":"dm:9","packetId":7,"fromNode":9,"toNode":43981,"channel":0,"text":"👍","time":1600000000000,"outgoing":false,"status":"received","error":null,"snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":100,"emoji":true})"},
             {{"SELECT count(*) FROM receipts WHERE from_node = 9 AND packet_id = 7 AND port = 1",
               1}}});
    }
    {
        proto::User user;
        user.long_name = "Far";
        user.hw_model = 9999;  // newer than our tables
        // Left out of the expected event just like the hardware number, so one unknown value
        // doesn't cost the rest of the user: longName is still stored.
        user.role = 77;
        Header h{.from = 12, .to = proto::kBroadcastNode, .id = 3};
        // The user arrives on port 4 and is merged into the node's info, next to lastHeard. A
        // missing number is dropped from the JSON altogether; it is not written as null or as the
        // raw value.
        out.push_back(
            {"a node on newer hardware is stored without the unknown numbers",
             {packet(h, 4, encoded(user))},
             {R"(heard {"from":12,"hops":null,"port":4,"rssi":null,"seq":null,"snr":null,"viaMqtt":false})",
              R"(node {"num":12,"info":{"lastHeard":1700000000,"user":{"longName":"Far"}},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})"},
             {{"SELECT count(*) FROM nodes WHERE num = 12", 1}}});
    }
    {
        // Addressed to the own node, which is why this case expects a receipt. Both packets use
        // this header, so the second one is a repeat by sender and id.
        Header h{.from = 5, .to = kOwn, .id = 40};
        // The repeat adds a heard event and nothing else: no telemetry event, no second row and,
        // unlike the repeated channel text, no further node event. Order matters within the first
        // packet as well, since the telemetry event comes before the node event that carries the
        // same metrics.
        out.push_back(
            {"telemetry answered twice is stored once",
             {packet(h, 67, telemetry_bytes(80)), packet(h, 67, telemetry_bytes(80))},
             {R"(heard {"from":5,"hops":null,"port":67,"rssi":null,"seq":null,"snr":null,"viaMqtt":false})",
              R"(telemetry {"data":{"deviceMetrics":{"batteryLevel":80}},"num":5,"time":1700000000000})",
              R"(node {"num":5,"info":{"deviceMetrics":{"batteryLevel":80},"lastHeard":1700000000},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})",
              R"(heard {"from":5,"hops":null,"port":67,"rssi":null,"seq":null,"snr":null,"viaMqtt":false})"},
             {{"SELECT count(*) FROM telemetry WHERE num = 5", 1},
              {"SELECT count(*) FROM receipts", 1}}});
    }
    {
        // Sends 0,0, which counts as having no position: the node is still heard and updated, but
        // its info gets no position and the table gets no row.
        Header other{.from = 5, .id = 41};
        // A packet from the own number gives neither a heard nor a node event, so selfPosition is
        // the one trace it leaves. The row count of 0 covers this packet too: the own position is
        // sent on but not added to positions.
        Header own{.from = kOwn, .id = 42};
        out.push_back(
            {"positions: none at 0,0; the own one goes out as selfPosition only",
             {packet(other, 3, position_bytes(0, 0)), packet(own, 3, position_bytes(10, 20))},
             {R"(heard {"from":5,"hops":null,"port":3,"rssi":null,"seq":null,"snr":null,"viaMqtt":false})",
              R"(node {"num":5,"info":{"lastHeard":1700000000},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})",
              R"(selfPosition {"latitudeI":10,"longitudeI":20})"},
             {{"SELECT count(*) FROM positions", 0}}});
    }
    {
        // Number 0 is kept out of the node side: no heard event, no node event or row, and no
        // receipt although the packet is addressed to the own node. Its text is still announced as
        // a message, in the conversation dm:0.
        Header h{.from = 0, .to = kOwn, .id = 9};
        out.push_back(
            {"a packet from node 0 is neither counted nor stored",
             {packet(h, 1, bytes("x"))},
             {R"(message {"id":1,"conv":"dm:0","packetId":9,"fromNode":0,"toNode":43981,"channel":0,"text":"x","time":1700000000000,"outgoing":false,"status":"received","error":null,"snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})"},
             {{"SELECT count(*) FROM receipts", 0}, {"SELECT count(*) FROM nodes", 0}}});
    }
    {
        // Three reports with result 0, a fourth, then a refusal.
        out.push_back(
            {"queue reports become queued, transmitted, retry and refused",
             {queue_status(0, 77), queue_status(0, 77), queue_status(0, 77), queue_status(0, 77),
              queue_status(4, 77), queue_status(0, 0), queue_status(0, 78)},
             {R"j(delivery {"delivery":{"packetId":77,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"queued","free":10,"max":16}]},"verdict":{"outcome":"waiting","title":"Sending","detail":"Your radio has queued it.","causes":[],"steps":[]}})j",
              R"j(delivery {"delivery":{"packetId":77,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"queued","free":10,"max":16},{"t":1700000000000,"kind":"transmitted","free":10,"max":16}]},"verdict":{"outcome":"waiting","title":"Sending","detail":"Your radio has queued it. It was sent once.","causes":[],"steps":[]}})j",
              R"j(delivery {"delivery":{"packetId":77,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"queued","free":10,"max":16},{"t":1700000000000,"kind":"transmitted","free":10,"max":16},{"t":1700000000000,"kind":"retry","free":10,"max":16}]},"verdict":{"outcome":"waiting","title":"Sending","detail":"Your radio has queued it. Your radio sent it 2 times.","causes":[],"steps":[]}})j", R"j(delivery {"delivery":{"packetId":77,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"queued","free":10,"max":16},{"t":1700000000000,"kind":"transmitted","free":10,"max":16},{"t":1700000000000,"kind":"retry","free":10,"max":16},{"t":1700000000000,"kind":"retry","free":10,"max":16}]},"verdict":{"outcome":"waiting","title":"Sending","detail":"Your radio has queued it. Your radio sent it 3 times.","causes":[],"steps":[]}})j", R"j(delivery {"delivery":{"packetId":77,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"queued","free":10,"max":16},{"t":1700000000000,"kind":"transmitted","free":10,"max":16},{"t":1700000000000,"kind":"retry","free":10,"max":16},{"t":1700000000000,"kind":"retry","free":10,"max":16},{"t":1700000000000,"kind":"refused","code":"4","free":10,"max":16}]},"verdict":{"outcome":"failed","title":"Your radio wouldn't take it","detail":"Your radio refused to queue it (code 4). ","causes":["The send queue is full: too many messages at once, or the radio can't transmit (busy channel, duty-cycle limit)","LoRa isn't set up on the radio (region unset, or transmit turned off)"],"steps":[{"label":"Wait a minute and send it again","action":"resend"},{"label":"Check this radio","action":"radioCheck"}]}})j"},
             {{"SELECT count(*) FROM deliveries", 1}},
             {{"SELECT events FROM deliveries WHERE packet_id = 77",
               R"([{"t":1700000000000,"kind":"queued","free":10,"max":16},)"
               R"({"t":1700000000000,"kind":"transmitted","free":10,"max":16},)"
               R"({"t":1700000000000,"kind":"retry","free":10,"max":16},)"
               R"({"t":1700000000000,"kind":"retry","free":10,"max":16},)"
               R"({"t":1700000000000,"kind":"refused","code":"4","free":10,"max":16}])"}},
             [](store::Store& s) {
                 // Reports are matched to this record by packet id, so it has to exist before the
                 // script runs. The first result 0 counts as queued, the second as transmitted and
                 // later ones as retry, so four of them read as "sent it 3 times": one
                 // transmission and two retries. Result 4 adds refused with its code. The reports
                 // for id 0 and for 78, which has no record, change nothing and create no row.
                 ASSERT_TRUE(delivery::insert_delivery(s, delivery(77, 9)).ok());
             }});
    }
    {
        // Error reason 12 is not a routing code: an acknowledgement, from the recipient.
        Header ack{.from = 9, .to = kOwn, .id = 1, .request_id = 55};
        // Comes from the own node: the radio itself reports that it gave up. Request 56 is a
        // broadcast, so reason 3 means nobody repeated it and the delivery ends as unconfirmed.
        Header timeout{.from = kOwn, .to = kOwn, .id = 2, .request_id = 56};
        // The same reason 3 for a direct message is an error, and the delivery ends as failed. The
        // record's recipient makes the difference, not the packet.
        Header direct{.from = kOwn, .to = kOwn, .id = 3, .request_id = 57};
        // Request 99 matches neither a delivery nor a message, so this answer is expected to leave
        // no event at all.
        Header unknown{.from = kOwn, .to = kOwn, .id = 4, .request_id = 99};
        // Only the first packet comes from another node, so there is one heard and one node event
        // for four packets. Message 56 has both a row and a delivery and so gets two status
        // events, the second with the verdict's title; 55 and 57 have no message row and get
        // delivery events alone. Routing answers leave no receipt, even those addressed to the own
        // node.
        out
            .push_back(
                {"routing answers become delivery events",
                 {packet(ack, 5, routing_bytes(12)), packet(timeout, 5, routing_bytes(3)),
                  packet(direct, 5, routing_bytes(3)), packet(unknown, 5, routing_bytes(0))},
                 {R"(heard {"from":9,"hops":null,"port":5,"rssi":null,"seq":null,"snr":null,"viaMqtt":false})",
                  R"(node {"num":9,"info":{"lastHeard":1700000000},"firstSeen":T,"lastHeard":T,"keyChanged":false,"previousKey":null})",
                  R"j(delivery {"delivery":{"packetId":55,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"confirmed","by":9,"relay":0}]},"verdict":{"outcome":"confirmed","title":"!00000009 confirmed it","detail":"!00000009's radio acknowledged it, 1700000000.0 s after you sent it.","causes":[],"steps":[]}})j",
                  R"(status {"id":1,"conv":"ch:0","packetId":56,"fromNode":43981,"toNode":4294967295,"channel":0,"text":"hello","time":5,"outgoing":true,"status":"unconfirmed","error":"Sent, but no other radio repeated it, so there's no confirmation anyone heard it","snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})",
                  // The delivery's own verdict then gives the message its title as the error text.
                  R"(status {"id":1,"conv":"ch:0","packetId":56,"fromNode":43981,"toNode":4294967295,"channel":0,"text":"hello","time":5,"outgoing":true,"status":"unconfirmed","error":"No radio repeated it","snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})",
                  R"j(delivery {"delivery":{"packetId":56,"fromNode":43981,"toNode":4294967295,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"noConfirmation","code":"TIMEOUT","by":43981,"detail":"noRepeat"}]},"verdict":{"outcome":"unconfirmed","title":"No radio repeated it","detail":"Your radio sent it, but never heard any other radio pass it on. It may still have been heard by radios that don't relay (clients set to not rebroadcast, or out of hops).","causes":["No other radio in range of yours right now","The others use different radio settings (region, preset, frequency slot)","Nearby radios don't rebroadcast (role CLIENT_MUTE, or rebroadcast turned off)"],"steps":[{"label":"Check this radio","action":"radioCheck"}]}})j", R"j(delivery {"delivery":{"packetId":57,"fromNode":43981,"toNode":9,"channel":0,"port":0,"time":1,"hopLimit":3,"pki":false,"events":[{"t":1700000000000,"kind":"error","code":"TIMEOUT","by":43981}]},"verdict":{"outcome":"failed","title":"Nobody heard it","detail":"Your radio kept retrying, but never heard any radio repeat it or !00000009 answer, then gave up.","causes":["No other radio in range of yours right now (antenna, location, or the others are off)","The other radios use different radio settings (region, preset, frequency slot), so they can't hear yours","The channel is too busy and every try collided"],"steps":[{"label":"Test the connection","action":"testConnection"},{"label":"Check this node","action":"nodeChecks"}]}})j"},
                 {{"SELECT count(*) FROM receipts", 0}},
                 {{"SELECT events FROM deliveries WHERE packet_id = 55",
                   R"([{"t":1700000000000,"kind":"confirmed","by":9,"relay":0}])"},
                  {"SELECT events FROM deliveries WHERE packet_id = 56",
                   R"([{"t":1700000000000,"kind":"noConfirmation","code":"TIMEOUT","by":43981,"detail":"noRepeat"}])"},
                  {"SELECT events FROM deliveries WHERE packet_id = 57",
                   R"([{"t":1700000000000,"kind":"error","code":"TIMEOUT","by":43981}])"}},
                 [](store::Store& s) {
                     // These three ids are the request ids of the answers above; 99 is left out on
                     // purpose of the case. ASSERT_TRUE returns from this lambda alone, so a
                     // failed insert is recorded and the script still runs.
                     ASSERT_TRUE(delivery::insert_delivery(s, delivery(55, 9)).ok());
                     ASSERT_TRUE(
                         delivery::insert_delivery(s, delivery(56, proto::kBroadcastNode)).ok());
                     ASSERT_TRUE(delivery::insert_delivery(s, delivery(57, 9)).ok());
                     // Shares packet id 56 with the broadcast delivery, which is how one answer
                     // reaches both rows. Its time of 5 must come back unchanged in the status
                     // events: an answer changes status and error, not when the message was sent.
                     store::StoredMessage m;
                     m.conv = "ch:0";
                     m.packet_id = 56;
                     m.from_node = kOwn;
                     m.to_node = proto::kBroadcastNode;
                     m.text = "hello";
                     m.time = 5;
                     m.outgoing = true;
                     m.status = "sending";
                     ASSERT_TRUE(store::insert_message(s, m).ok());
                 }});
    }
    return out;
}

// Adds nothing to ZoziTest; it gives the table a suite name of its own.
class PumpTable : public ZoziTest {};

TEST_F(PumpTable, ScriptedTrafficGivesTheRowsAndEvents) {
    // All cases share one fixture and one store, so the body has to reset whatever an earlier case
    // left. The loop variable is a non-const reference because the script is moved out of it.
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // The store is looked up right after the radio has given its own number, and the ASSERT
        // stops the test before a null store is used below.
        pump({my_info(kOwn)});
        ASSERT_TRUE(current_store(*history));
        {
            // The block gives the connection back before the case's own setup and the pump need
            // the store. conn is declared after store and so is released first.
            auto store = current_store(*history);
            auto conn = store->lock();
            // Covers each table the cases query. A case that counts rows in another table needs it
            // added here, or it will see what earlier cases left.
            for (const char* t :
                 {"messages", "receipts", "nodes", "telemetry", "positions", "deliveries"})
                ASSERT_TRUE(conn->run(std::string("DELETE FROM ") + t).ok());
        }
        if (c.before) c.before(*current_store(*history));
        {
            // This state lives in the Zozi and not in the store, so deleting rows doesn't reset
            // it. Clearing it keeps a case from depending on the senders and packet ids used by
            // the ones before it.
            std::lock_guard lock(zozi->seen_mutex);
            zozi->seen.clear();
        }
        // Drops the events of the setup, which would otherwise stand in front of the expected
        // list. It has to follow the my_info pump and the before step.
        take_events();
        pump(std::move(c.script));
        EXPECT_EQ(take_events(), c.events);
        // EXPECT rather than ASSERT, so one wrong count doesn't hide the others; the query is
        // printed because the number alone wouldn't tell which one failed.
        for (auto& [sql, want] : c.rows) EXPECT_EQ(count(sql), want) << sql;
        for (auto& [sql, want] : c.texts) EXPECT_EQ(text(sql), want) << sql;
    }
}

}  // namespace
}  // namespace vantrel::zozi

namespace vantrel::zozi {
namespace {

using namespace testing;

// A routing error about a message without a delivery record fails the message with the
// error's plain-language text.
TEST_F(ZoziTest, ARoutingErrorWithoutARecordFailsTheMessage) {
    pump({my_info(kOwn)});
    // No delivery record goes with this message, so there is no verdict to take an error text
    // from, as there is for packet 56 in the table. The text has to come from the error reason
    // itself.
    store::StoredMessage m;
    m.conv = "dm:9";
    m.packet_id = 58;
    m.from_node = kOwn;
    m.to_node = 9;
    m.text = "hello";
    m.outgoing = true;
    m.status = "sending";
    ASSERT_TRUE(store::insert_message(*current_store(*history), m).ok());
    proto::Routing r;
    r.variant.emplace<proto::Routing::error_reason>(1);
    // request_id 58 names the message the error is about; id 5 is just the number of the report's
    // own packet.
    pump({packet({.from = kOwn, .to = kOwn, .id = 5, .request_id = 58}, 5, encoded(r))});
    // In SQL, joining with NULL gives NULL, so a status set without an error text would fail this
    // comparison as well.
    EXPECT_EQ(text("SELECT status || '|' || error FROM messages WHERE packet_id = 58"),
              "failed|No route to that node");
}

}  // namespace
}  // namespace vantrel::zozi
