// Sending texts against the simulated radio on the test clock: the packet on the wire, the
// message and delivery rows, the events from queue reports, acknowledgements and the radio's
// log, and the follow-up of a direct message nobody confirmed.
#include "zozi/send.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <regex>

#include "delivery/delivery.h"
#include "json/json_text.h"
#include "proto/ports.h"
#include "send_fixture.h"
#include "store/records.h"
#include "vault/storage.h"
#include "vault/temp_folder.h"
#include "zozi/fanout.h"
#include "zozi/mesh_requests.h"
#include "zozi_fixture.h"

namespace vantrel::zozi {
namespace {

using namespace std::chrono_literals;
using testing::SendScenario;

TEST_F(SendScenario, ADirectMessageIsConfirmedByItsRecipient) {
    begin();
    // White space around the text is cut off before sending: the row and the packet both hold
    // "hi".
    auto sent = send({.text = " \n hi \t", .to = node(0)});
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(sent->text, "hi");
    EXPECT_EQ(sent->conv, "dm:" + std::to_string(node(0)));
    // The returned message is a snapshot from the time of sending. The row has already moved on by
    // the time the test reads it below, where status_of gives delivered.
    EXPECT_EQ(sent->status, "sending");
    EXPECT_TRUE(sent->pki);  // the simulated nodes announce their keys

    const proto::ZoziPacket p = last_sent();
    EXPECT_EQ(p.to, node(0));
    EXPECT_EQ(p.id, sent->packet_id);
    // Packet ids are odd: a random draw of 10 is used as 11, as the test with scripted draws
    // shows.
    EXPECT_EQ(p.id % 2, 1u);
    EXPECT_TRUE(p.want_ack);
    EXPECT_EQ(p.hop_limit, 3u);
    // Starts equal to hop_limit, so a receiver can work out the hops travelled as hop_start minus
    // hop_limit.
    EXPECT_EQ(p.hop_start, 3u);
    const auto& data = std::get<proto::ZoziPacket::decoded>(p.payload_variant);
    EXPECT_EQ(data.portnum, 1);
    EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), "hi");
    // A text asks for an acknowledgement, not for an answer from the application; the traceroute
    // request below sets this flag.
    EXPECT_FALSE(data.want_response);

    // take() leaves out heard and node events. Handing the packet over is recorded in the delivery
    // but sends no delivery event, so the first one here belongs to the queue report. An
    // acknowledgement updates the message first and the delivery second.
    EXPECT_EQ(take(),
              (std::vector<std::string>{
                  "message sending", "delivery waiting: Sending", "status delivered",
                  "delivery confirmed: " + sim->config().nodes.at(0).long_name + " confirmed it"}));
    EXPECT_EQ(kinds(p.id), (std::vector<std::string>{"handed", "queued", "confirmed"}));
    EXPECT_EQ(status_of(p.id), "delivered|");

    // The radio's log reports a neighbour passing it on: the relay byte resolves to the one
    // stored node ending in it. Lines without the fields say nothing.
    char id[16];
    // Eight hex digits with leading zeros, plus the closing zero byte, fit easily in the 16 bytes.
    std::snprintf(id, sizeof id, "%08x", p.id);
    // Three lines should leave no event of their own: one has relay 0, one has no rxSNR and one
    // has no id. The last has all the fields, and its "Fwd: " prefix shows that the phrase need
    // not start the line.
    for (std::string line :
         {std::string("rebroadcasting for us id=0x") + id + " relay=0x0",
          std::string("Rebroadcasting for us (id=0x") + id + " relay=0x3c)",
          std::string("rebroadcasting for us (relay=0x3c)"),
          std::string("Fwd: rebroadcasting for us (id=0x") + id + " relay=0x3c rxSNR=5.25)"})
        sim->send_log_record("Router", line);
    settle();
    auto record = delivery::load_delivery(*current_store(*history), p.id);
    ASSERT_TRUE(record.ok() && *record);
    // Three events from the send, handed, queued and confirmed, plus a single one for the four log
    // lines.
    ASSERT_EQ((*record)->events.size(), 4u);
    const auto& heard = (*record)->events.back();
    EXPECT_EQ(heard.kind, delivery::DeliveryKind::relay_heard);
    EXPECT_EQ(heard.relay, 0x3cu);
    // begin() gives the second simulated node the number 0x1111113c, whose last byte is the 0x3c
    // of the log line. The byte alone is stored as relay and the node found for it as via.
    EXPECT_EQ(heard.via, kRelayed);
    EXPECT_EQ(heard.snr, 5.25f);
    // The log line has no signal strength, and an absent value stays absent instead of becoming 0.
    EXPECT_EQ(heard.rssi, std::nullopt);
    // A relay heard after the confirmation is announced again but doesn't weaken the outcome: the
    // message stays delivered and the title is the same.
    EXPECT_EQ(take(),
              (std::vector<std::string>{
                  "status delivered",
                  "delivery confirmed: " + sim->config().nodes.at(0).long_name + " confirmed it"}));

    // The follow-up finds a final event and adds nothing.
    advance(61s, 1s);
    EXPECT_EQ((*delivery::load_delivery(*current_store(*history), p.id))->events.size(), 4u);
    EXPECT_TRUE(take().empty());
}

TEST_F(SendScenario, ADirectMessageNobodyAnswersIsClosedByTheFollowUp) {
    begin();
    // From here on the radio sends no queue reports or acknowledgements, so the delivery stays at
    // handed until the follow-up.
    quiet();
    auto sent = send({.text = "anyone?", .to = node(0)});
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(take(), (std::vector<std::string>{"message sending"}));
    // The follow-up for a hop limit of 3 is due after 60 s. Checking at 59 s and again at 61 s
    // pins it from both sides.
    advance(59s, 1s);
    EXPECT_EQ(kinds(sent->packet_id), (std::vector<std::string>{"handed"}));
    advance(2s, 1s);
    EXPECT_EQ(kinds(sent->packet_id), (std::vector<std::string>{"handed", "noConfirmation"}));
    // The message's error is the title of the delivery's verdict, so the row and the event below
    // show the same words.
    EXPECT_EQ(status_of(sent->packet_id), "unconfirmed|No report back at all");
    EXPECT_EQ(take(), (std::vector<std::string>{"status unconfirmed",
                                                "delivery unconfirmed: No report back at all"}));
}

TEST_F(SendScenario, AnAckWaitThatGivesUpStillGetsTheFollowUp) {
    begin();
    quiet();
    // Spawned instead of sent through the fixture's send(), which asks for the result at once:
    // this task has to stay pending while the clock moves past its 5 s wait.
    auto sending =
        spawn(send_text_message(zozi, session, {.text = "hello", .wait = 5s, .to = node(0)}));
    advance(6s, 1s);
    ASSERT_TRUE(sending.finished());
    auto sent = result_of(std::move(sending));
    ASSERT_FALSE(sent.ok());
    // The caller gets a failure even though the packet was handed over. That is why the row must
    // stay at sending: the wait ended, not the delivery.
    EXPECT_EQ(sent.message(), "No acknowledgement within 5s");
    const std::uint32_t id = last_sent().id;
    EXPECT_EQ(kinds(id), (std::vector<std::string>{"handed"}));  // no sendFailed with a wait
    EXPECT_EQ(status_of(id), "sending|");
    // The follow-up starts when the wait ends, 5 s in.
    advance(58s, 1s);
    // 6 s and 58 s make 64 s since the send. The follow-up is due at 5 + 60 = 65 s, so nothing may
    // have changed yet; counted from the send itself it would have closed the message by now. The
    // next step reaches 66 s.
    EXPECT_EQ(status_of(id), "sending|");
    advance(2s, 1s);
    EXPECT_EQ(status_of(id), "unconfirmed|No report back at all");
}

TEST_F(SendScenario, AChannelMessageIsRepeatedAndNotFollowedUp) {
    begin();
    // Without a recipient the text goes to everyone on the channel, and the conversation takes the
    // channel's number instead of a node's.
    auto sent = send({.text = "all", .channel = 1});
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(sent->conv, "ch:1");
    EXPECT_FALSE(sent->pki);
    EXPECT_EQ(last_sent().to, proto::kBroadcastNode);
    EXPECT_EQ(last_sent().channel, 1u);
    // A channel text has no single recipient to confirm it, so hearing it repeated is its good
    // ending: the status becomes sent, not delivered.
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "message sending", "delivery waiting: Waiting to hear it repeated",
                          "status sent", "delivery repeated: Sent: a nearby radio passed it on"}));
    EXPECT_EQ(status_of(sent->packet_id), "sent|");
    // Longer than the 100 s follow-up of 7 hops, the longest one the timing test checks, so a late
    // noConfirmation would show up in the kinds.
    advance(101s, 1s);
    EXPECT_EQ(kinds(sent->packet_id), (std::vector<std::string>{"handed", "queued", "repeated"}));
}

// A channel text nobody repeats is followed up like a direct message.
TEST_F(SendScenario, AChannelMessageNobodyRepeatsIsClosedByTheFollowUp) {
    begin();
    quiet();
    auto sent = send({.text = "all", .channel = 1});
    ASSERT_TRUE(sent.ok()) << sent.message();
    advance(59s, 1s);
    EXPECT_EQ(status_of(sent->packet_id), "sending|");
    // Drops the event of the send, so the next take() holds what the follow-up did and nothing
    // else.
    take();
    advance(2s, 1s);
    // The wording differs from a direct message, which ends with "No report back at all": for a
    // channel the missing sign is a repeat.
    EXPECT_EQ(status_of(sent->packet_id), "unconfirmed|No radio repeated it");
    EXPECT_EQ(take(), (std::vector<std::string>{"status unconfirmed",
                                                "delivery unconfirmed: No radio repeated it"}));
}

// A burst of texts, direct and on a channel, when the connection ends: every one ends, none
// stays "sending", and the page hears of each.
TEST_F(SendScenario, EveryTextOfABurstEndsWhenTheConnectionEnds) {
    begin();
    quiet();
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 40; ++i) {
        // Odd numbers go to node 0 on channel 0 and even ones to everyone on channel 1, so there
        // are 20 of each kind.
        auto sent = send({.text = "burst " + std::to_string(i),
                          .to = i % 2 ? node(0) : proto::kBroadcastNode,
                          .channel = i % 2 ? 0u : 1u});
        ASSERT_TRUE(sent.ok()) << sent.message();
        ids.push_back(sent->packet_id);
    }
    // Keeps the store open past the disconnect. The history lets go of it, as the check below
    // shows, and the rows could not be read through current_store any more.
    const auto store = current_store(*history);
    ASSERT_TRUE(store);
    take();
    spawn(radio::disconnect(radio));
    // Far below the 60 s of a follow-up, so the endings must come from the disconnect.
    advance(3s);
    EXPECT_FALSE(current_store(*history));
    auto conn = store->lock();
    auto stmt =
        conn->prepare("SELECT status || '|' || coalesce(error, '') FROM messages ORDER BY id");
    ASSERT_TRUE(stmt.ok());
    std::size_t ended = 0;
    // A failed step ends the loop just like the last row does; comparing the count with ids.size()
    // afterwards catches that.
    while (stmt->step().value_or(false)) {
        EXPECT_EQ(stmt->column_text(0).value_or("?"),
                  "unconfirmed|The connection ended before any report");
        ++ended;
    }
    EXPECT_EQ(ended, ids.size());
    const auto told = take();
    // Counted instead of compared as a list, so the order in which the texts are closed is left
    // open. One status and one delivery event are expected for each of the 40.
    EXPECT_EQ(std::count(told.begin(), told.end(), "status unconfirmed"), 40);
    EXPECT_EQ(std::count(told.begin(), told.end(),
                         "delivery unconfirmed: The connection ended before any report"),
              40);
}

TEST_F(SendScenario, TheConnectionTestPortStoresNoMessage) {
    begin();
    quiet();
    // The port decides what is kept: on PRIVATE_APP there is no message row and no message event,
    // but the delivery record is written and followed up as usual.
    auto sent = send(
        {.text = "ping", .to = node(0), .port = proto::port_number(proto::PortNum::PRIVATE_APP)});
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(status_of(sent->packet_id), "none");
    EXPECT_EQ(kinds(sent->packet_id), (std::vector<std::string>{"handed"}));
    advance(61s, 1s);
    EXPECT_EQ(kinds(sent->packet_id), (std::vector<std::string>{"handed", "noConfirmation"}));
    // With no message row to update, the follow-up sends its delivery event without a status event
    // before it.
    EXPECT_EQ(take(), (std::vector<std::string>{"delivery unconfirmed: No report back at all"}));
}

TEST_F(SendScenario, ATracerouteAnswerBecomesItsJson) {
    begin();
    auto tracing = spawn(request_traceroute(zozi, session, node(0)));
    // Gives the simulated node time to answer; the request is still pending until the clock moves.
    advance(1s);
    ASSERT_TRUE(tracing.finished());
    auto traced = result_of(std::move(tracing));
    ASSERT_TRUE(traced.ok()) << traced.message();
    EXPECT_EQ((*traced)["from"], own());
    EXPECT_EQ((*traced)["to"], node(0));
    EXPECT_EQ(last_sent().to, node(0));
    EXPECT_TRUE(std::get<proto::ZoziPacket::decoded>(last_sent().payload_variant).want_response);
    EXPECT_EQ(std::get<proto::ZoziPacket::decoded>(last_sent().payload_variant).portnum, 70);
    std::vector<std::string> seen = take();
    ASSERT_FALSE(seen.empty());
    // The returned value, the event and the stored row must hold the same JSON text. take() passes
    // this event on whole, since it shortens only status, delivery and message events.
    EXPECT_EQ(seen.back(), "traceroute " + json::json_to_text(*traced));
    auto conn = current_store(*history)->lock();
    auto stmt = conn->prepare("SELECT num, data FROM traceroutes");
    ASSERT_TRUE(stmt.ok() && stmt->step().value_or(false));
    // The row is filed under the node that was traced, not under the own one.
    EXPECT_EQ(stmt->column_int64(0).value_or(0), node(0));
    EXPECT_EQ(stmt->column_text(1).value_or(""), json::json_to_text(*traced));
}

TEST_F(SendScenario, TelemetryAndPositionAnswersAreStoredAsReports) {
    begin();
    auto asking = spawn(request_node_telemetry(zozi, session, "device", node(0), 0));
    advance(1s);
    auto telemetry = result_of(std::move(asking));
    ASSERT_TRUE(telemetry.ok()) << telemetry.message();
    // An ASSERT, because std::get on the next line throws if another kind of report came back.
    ASSERT_EQ(telemetry->variant.index(), proto::Telemetry::device_metrics);
    EXPECT_EQ(std::get<proto::Telemetry::device_metrics>(telemetry->variant).battery_level,
              sim->config().nodes[0].battery_level);
    // A copy, taken before the position request replaces the last packet sent.
    const auto asked = std::get<proto::ZoziPacket::decoded>(last_sent().payload_variant);
    EXPECT_EQ(asked.portnum, 67);
    // The empty metrics are still written to the payload, so the node can tell which kind of
    // report is wanted. The position request below needs no such choice and has an empty payload.
    EXPECT_EQ(asked.payload, (proto::Bytes{0x12, 0x00}));  // device metrics, all absent
    EXPECT_TRUE(telemetry_json_string(*telemetry).starts_with(R"({"time":)"));

    auto locating = spawn(request_node_position(zozi, session, node(0)));
    advance(1s);
    auto located = result_of(std::move(locating));
    EXPECT_TRUE(located.ok()) << located.message();
    EXPECT_TRUE(std::get<proto::ZoziPacket::decoded>(last_sent().payload_variant).payload.empty());

    // Each answer is recorded once, though the request and the pump both handle it.
    auto conn = current_store(*history)->lock();
    // The answer passes through both the waiting request and the pump, so a count of 2 would mean
    // that each of them had stored it.
    for (const char* sql : {"SELECT count(*) FROM telemetry", "SELECT count(*) FROM positions"}) {
        auto stmt = conn->prepare(sql);
        ASSERT_TRUE(stmt.ok() && stmt->step().value_or(false));
        EXPECT_EQ(stmt->column_int64(0).value_or(0), 1) << sql;
    }
}

// --- without a simulated radio: a session that knows its number and has no link ---

class SendChecks : public testing::ZoziTest {
  protected:
    // Runs one send to its end on the test's executor. The coroutine lambda captures nothing and
    // gets everything as parameters, because its frame keeps parameters but not the captures of a
    // temporary lambda. out is passed by reference, so the task has to finish within poll(), while
    // this call is still active.
    Result<store::StoredMessage> send(SendRequest request,
                                      radio::RandomSource random = radio::random_u32) {
        std::optional<Result<store::StoredMessage>> out;
        runtime::spawn(
            io.get_executor(),
            [](std::shared_ptr<Zozi> z, std::shared_ptr<radio::Session> s, SendRequest r,
               radio::RandomSource random,
               std::optional<Result<store::StoredMessage>>& o) -> runtime::Task<void> {
                auto sending = send_text_message(z, s, std::move(r), random);
                o.emplace(co_await std::move(sending));
            }(zozi, session, std::move(request), std::move(random), out),
            "send");
        poll();
        // A send that is still waiting after poll() becomes a failure with its own text, so the
        // test reports it instead of reading an empty result.
        if (!out) return fail("the send did not finish");
        return std::move(*out);
    }
};

TEST_F(SendChecks, TextsAreCheckedBeforeAnythingIsStored) {
    pump({testing::my_info(testing::kOwn)});
    take_events();
    const std::string e_acute = "\xc3\xa9";
    std::string hundred;
    // Two bytes for each character, so 100 characters are exactly 200 bytes. The limit counts
    // bytes: one more letter makes 201, though the text has just 101 characters.
    for (int i = 0; i < 100; ++i) hundred += e_acute;
    // The text is trimmed before it is measured: 200 letters and two spaces are 202 bytes, yet
    // they pass. Since every send here fails, the message tells which check stopped it.
    const std::pair<SendRequest, const char*> cases[] = {
        {{.text = " \t\n "}, "Nothing to send"},
        {{.text = "\xe2\x80\x83"}, "Nothing to send"},  // an em space is white space too
        {{.text = std::string(201, 'a')}, "Too long: 201 of 200 bytes"},
        {{.text = hundred + "a"}, "Too long: 201 of 200 bytes"},
        {{.text = "hi", .to = testing::kOwn}, "That's this radio"},
        // These pass the checks and fail only at the hand-over: the session has no link.
        {{.text = std::string(200, 'a') + "  "}, "The connection to the radio closed"},
        {{.text = hundred}, "The connection to the radio closed"},
    };
    for (const auto& [request, text] : cases) {
        auto sent = send(request);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.message(), text);
    }
    // Two of the seven requests got past the checks, and those leave a message and a delivery each
    // although the hand-over failed. The five refused ones leave nothing.
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM deliveries"), 2);

    // A session that was never told its own number. The send is refused for that, before the
    // missing link can matter.
    auto unconnected = std::make_shared<radio::Session>();
    std::optional<Result<store::StoredMessage>> out;
    runtime::spawn(
        io.get_executor(),
        [](std::shared_ptr<Zozi> z, std::shared_ptr<radio::Session> s,
           std::optional<Result<store::StoredMessage>>& o) -> runtime::Task<void> {
            auto sending = send_text_message(z, s, {.text = "hi"});
            o.emplace(co_await std::move(sending));
        }(zozi, unconnected, out),
        "send");
    poll();
    ASSERT_TRUE(out && !out->ok());
    EXPECT_EQ(out->message(), "The radio hasn't finished connecting");
}

TEST_F(SendChecks, AFailedHandOverFailsTheMessage) {
    pump({testing::my_info(testing::kOwn)});
    take_events();
    auto sent = send({.text = "hi", .to = 9});
    ASSERT_FALSE(sent.ok());
    // The message shows the plain title, while the delivery keeps the cause reported by the link
    // in its detail. handed is recorded first and sendFailed follows it, so the record shows both
    // steps.
    EXPECT_EQ(text("SELECT status || '|' || error FROM messages"),
              "failed|It never reached your radio");
    EXPECT_EQ(
        text("SELECT events FROM deliveries"),
        R"([{"t":1700000000000,"kind":"handed"},{"t":1700000000000,"kind":"sendFailed","detail":"The connection to the radio closed"}])");
    const auto seen = take_events();
    // The message is announced before its failure, so a listener knows the row by the time the
    // status event refers to it.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("message {"));
    EXPECT_TRUE(seen[1].starts_with("status {"));
    EXPECT_TRUE(seen[2].starts_with("delivery {"));
}

TEST_F(SendChecks, ARandomIdInUseIsDrawnAgain) {
    pump({testing::my_info(testing::kOwn)});
    // The second send draws the first one's id before a free one.
    std::vector<std::uint32_t> draws = {10, 10, 20};
    std::size_t next = 0;
    // Captures by reference, so copies of the function share one counter and the second send goes
    // on where the first stopped. at() throws on a fourth draw instead of reading past the end.
    radio::RandomSource random = [&] { return draws.at(next++); };
    // Both sends fail for want of a link but still leave their rows, which is enough to make id 11
    // taken.
    ASSERT_FALSE(send({.text = "one", .to = 9}, random).ok());
    ASSERT_FALSE(send({.text = "two", .to = 9}, random).ok());
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(count("SELECT count(*) FROM deliveries"), 2);
    EXPECT_EQ(text("SELECT group_concat(packet_id) FROM deliveries ORDER BY packet_id"), "11,21");
    EXPECT_EQ(count("SELECT count(*) FROM deliveries WHERE packet_id = 11 AND events LIKE "
                    "'%sendFailed%'"),
              1);
    // The first message still owns its id: the second send neither replaced its text nor added a
    // row under 11.
    EXPECT_EQ(text("SELECT group_concat(text) FROM messages WHERE packet_id = 11"), "one");
}

TEST_F(SendChecks, ADirectMessageToAKeyHolderIsMarkedEndToEnd) {
    pump({testing::my_info(testing::kOwn)});
    auto store = current_store(*history);
    // Node 9 is stored with a key before the send, because the mark is taken from what the store
    // knows of the recipient. Node 7 is never stored, and a broadcast has no single recipient.
    ASSERT_TRUE(store::upsert_node(*store, 9, {{"user", {{"publicKey", "a2V5"}}}},
                                   store::NodeUpdate::record)
                    .ok());
    ASSERT_TRUE(
        store::upsert_node(*store, 8, {{"user", {{"publicKey", ""}}}}, store::NodeUpdate::record)
            .ok());
    (void)send({.text = "a", .to = 9});
    (void)send({.text = "b", .to = 8});
    (void)send({.text = "c", .to = 7});
    (void)send({.text = "d", .to = proto::kBroadcastNode});
    // Joins each text with its flag in the order of sending, so a1 means the message to node 9 is
    // marked. The flag is set even though these sends fail at the hand-over.
    EXPECT_EQ(
        text("SELECT group_concat(text || pki, ',') FROM (SELECT * FROM messages ORDER BY id)"),
        "a1,b0,c0,d0");
    // The delivery carries the same flag as its message; the rows are paired by packet id and read
    // in the order of the messages.
    EXPECT_EQ(text("SELECT group_concat(p, ',') FROM (SELECT d.pki AS p FROM messages m JOIN "
                   "deliveries d USING (packet_id) ORDER BY m.id)"),
              "1,0,0,0");
}

// The figures fit 30 s plus 10 s a hop, so 3 hops give 30 + 3 * 10 = 60 s, the wait seen in the
// send tests. 0 hops wait as long as 1, so even a message that isn't passed on gets 40 s.
TEST(FollowUp, WaitsLongerWithMoreHops) {
    const ZoziTiming timing;
    EXPECT_EQ(followup_delay(timing, 0), runtime::Duration(40s));
    EXPECT_EQ(followup_delay(timing, 1), runtime::Duration(40s));
    EXPECT_EQ(followup_delay(timing, 3), runtime::Duration(60s));
    EXPECT_EQ(followup_delay(timing, 7), runtime::Duration(100s));
}

}  // namespace
}  // namespace vantrel::zozi
