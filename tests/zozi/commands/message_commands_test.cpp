// The page's message and delivery commands through the dispatcher, against the simulated radio.
#include "zozi/commands/message_commands.h"

#include <gtest/gtest.h>

#include "app/fake_shell.h"
#include "delivery/delivery.h"
#include "proto/ports.h"
#include "support/delivery_kinds.h"
#include "zozi/send_fixture.h"

namespace vantrel::zozi {
namespace {

using namespace std::chrono_literals;

// Sends the message commands through the dispatcher and checks the answer text and the packet that
// reaches the simulated radio. begin_app() must run first in a test, as it fills the command table
// and gives the app its radio and state. call() then starts a request and settles the scenario to
// get the answer, and plain() hides the values that change from run to run.
class MessageCommands : public testing::SendScenario {
  protected:
    void begin_app() {
        begin();
        register_message_commands(table);
        app->shell = std::make_shared<app::FakeShell>();
        // Handlers run on the scenario's io context, the one that settle() drives, so an answer is
        // there when call() reads it.
        app->executor = io.get_executor();
        app->states.manage(zozi);
        app->states.manage(radio);
    }
    // "ok <text>" or "err <text>".
    std::string call(std::string name, Json args) {
        // The reply writes into this local by reference, so it has to arrive during settle().
        std::optional<std::string> out;
        app::handle_request(table, app,
                            app::CommandRequest{std::move(name), std::move(args),
                                                app::Reply([&out](Result<std::string> r) {
                                                    out = r ? "ok " + *r : "err " + r.message();
                                                })});
        settle();
        return out.value_or("no answer");
    }
    // The answer with its random packet id and clock time replaced.
    std::string plain(std::string answer) {
        static const std::regex id(R"re("packetId":\d+)re");
        static const std::regex time(R"re("time":\d+)re");
        return std::regex_replace(std::regex_replace(answer, id, "\"packetId\":P"), time,
                                  "\"time\":T");
    }

    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
};

TEST_F(MessageCommands, SendMessageAnswersTheStoredMessage) {
    begin_app();
    // The blanks around the text are trimmed, a replyId of null is stored as 0, and a channel
    // message is addressed to the broadcast node, 4294967295.
    EXPECT_EQ(
        plain(call("send_message", {{"conv", "ch:2"}, {"text", " hi "}, {"replyId", nullptr}})),
        R"(ok {"id":1,"conv":"ch:2","packetId":P,"fromNode":195939070,"toNode":4294967295,"channel":2,"text":"hi","time":T,"outgoing":true,"status":"sending","error":null,"snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})");
    const auto p = last_sent();
    EXPECT_EQ(p.to, proto::kBroadcastNode);
    EXPECT_EQ(p.channel, 2u);

    // A reaction is stored as a message of its own with emoji true. This one is direct, so pki is
    // true and the channel is 0.
    const std::string to = std::to_string(node(0));
    EXPECT_EQ(
        plain(call("send_reaction",
                   {{"conv", "dm:" + to}, {"replyId", 77}, {"emoji", "\xf0\x9f\x91\x8d"}})),
        R"(ok {"id":2,"conv":"dm:)" + to + R"(","packetId":P,"fromNode":195939070,"toNode":)" + to +
            R"(,"channel":0,"text":"👍","time":T,"outgoing":true,"status":"sending","error":null,"snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":true,"replyId":77,"emoji":true})");
    const auto data = std::get<proto::ZoziPacket::decoded>(last_sent().payload_variant);
    EXPECT_EQ(data.reply_id, 77u);
    EXPECT_EQ(data.emoji, 1u);

    // Channel 8 is out of range, while channel 3 is in range but unused. Keys are matched
    // strictly, so CH:1 and ch:02 fail. Three blanks are empty after trimming, and 201 letters are
    // one byte over.
    const std::pair<Json, const char*> refused[] = {
        {{{"conv", "ch:8"}, {"text", "x"}}, "err No such channel"},
        {{{"conv", "ch:3"}, {"text", "x"}}, "err Channel 3 isn't in use on this radio"},
        {{{"conv", "dm:4294967295"}, {"text", "x"}}, "err Unknown conversation dm:4294967295"},
        {{{"conv", "CH:1"}, {"text", "x"}}, "err Unknown conversation CH:1"},
        {{{"conv", "ch:02"}, {"text", "x"}},
         "err Unknown conversation ch:02 (its key is written ch:2)"},
        {{{"conv", "ch:0"}, {"text", "   "}}, "err Nothing to send"},
        {{{"conv", "ch:0"}, {"text", std::string(201, 'a')}}, "err Too long: 201 of 200 bytes"},
        {{{"conv", "dm:" + std::to_string(own())}, {"text", "x"}}, "err That's this radio"},
    };
    const auto before = sent_packets().size();
    for (const auto& [args, answer] : refused)
        EXPECT_EQ(call("send_message", args), answer) << args;
    EXPECT_EQ(sent_packets().size(), before);
}

TEST_F(MessageCommands, WithoutARadioEveryKeyAnswersNoRadioConnected) {
    begin_app();
    spawn(radio::disconnect(radio));
    advance(3s);
    // The key nonsense would be refused by itself, so this answer shows the radio is looked at
    // before the key.
    EXPECT_EQ(call("send_message", {{"conv", "nonsense"}, {"text", "x"}}),
              "err No radio connected");
    EXPECT_EQ(call("send_reaction", {{"conv", "ch:0"}, {"replyId", 1}, {"emoji", "x"}}),
              "err No radio connected");
}

TEST_F(MessageCommands, DeliveryAnswersTheRecordAndItsVerdict) {
    begin_app();
    auto answer = call("send_message", {{"conv", "dm:" + std::to_string(node(0))}, {"text", "hi"}});
    ASSERT_TRUE(answer.starts_with("ok ")) << answer;
    const std::uint32_t id = last_sent().id;
    const std::string got = call("delivery", {{"packetId", id}});
    EXPECT_TRUE(got.starts_with(R"(ok {"delivery":{"packetId":)" + std::to_string(id) + ","))
        << got;
    EXPECT_NE(got.find(R"("events":[{"t":)"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("kind":"handed")"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("verdict":{"outcome":"confirmed","title":)"), std::string::npos) << got;
    EXPECT_EQ(call("delivery", {{"packetId", 12345}}), "ok null");
    EXPECT_EQ(call("delivery", {{"packetId", -1}}).substr(0, 37),
              "err invalid args `packetId` for comma");
}

TEST_F(MessageCommands, DeliveryHistoryRowsPerNode) {
    begin_app();
    auto store = current_store(*history);
    const std::int64_t now = clock->unix_ms();
    const std::int64_t day = 86'400'000;
    std::uint32_t next = 1000;
    // Stores one record with the next packet id, counting up from 1000. The lambda returns
    // nothing, so ASSERT may be used in it.
    auto add = [&](std::uint32_t to, std::int64_t time, std::vector<std::string> kinds,
                   std::int32_t port = 1) {
        delivery::DeliveryRecord r;
        r.packet_id = next++;
        r.to_node = to;
        r.port = port;
        r.time = time;
        for (auto& k : kinds) r.events.push_back(vantrel::testing::delivery_event(time, k));
        ASSERT_TRUE(delivery::insert_delivery(*store, r).ok());
    };
    ASSERT_TRUE(
        store::upsert_node(*store, 50, {{"hopsAway", 0}, {"snr", 6.5}}, store::NodeUpdate::record)
            .ok());
    // A hop count of -1 and a text as snr can't be used, so node 60 shows null for both below.
    ASSERT_TRUE(
        store::upsert_node(*store, 60, {{"hopsAway", -1}, {"snr", "x"}}, store::NodeUpdate::record)
            .ok());
    add(50, now - 3 * day, {"confirmed"});
    add(50, now - 3 * day + 1, {"noConfirmation"});
    add(50, now - 1000, {"noConfirmation"});
    // No events yet, so this one counts as waiting.
    add(60, now - 500, {});
    add(60, now - 10 * day, {"confirmed"});  // outside a 7-day window
    add(proto::kBroadcastNode, now, {"repeated"});
    // Connection-test packets go on the private port: no messages, so not counted.
    const std::int32_t test_port = proto::port_number(proto::PortNum::PRIVATE_APP);
    add(50, now - 200, {"failed"}, test_port);
    add(70, now - 100, {"confirmed"}, test_port);
    const std::string got = call("delivery_history", {{"days", 7}});
    // Whole-number division drops the part of the day, which gives midnight UTC. A day entry is
    // its start, the number sent and the number confirmed: node 50 has two records three days
    // back, one of them confirmed, hence 2 and 1.
    const std::int64_t d3 = (now - 3 * day) / day * day;
    const std::int64_t d0 = (now - 1000) / day * day;
    // Node 60 comes first because it was sent to 500 ms ago and node 50 1000 ms ago. The broadcast
    // and node 70 have no row.
    EXPECT_EQ(
        got,
        "ok ["
        R"({"node":60,"tally":{"sent":1,"confirmed":0,"unconfirmed":0,"failed":0,"waiting":1,"errors":[]},"lastSent":)" +
            std::to_string(now - 500) + R"(,"days":[[)" + std::to_string(d0) +
            R"(,1,0]],"hopsAway":null,"snr":null,"oneWay":false},)" +
            R"({"node":50,"tally":{"sent":3,"confirmed":1,"unconfirmed":2,"failed":0,"waiting":0,"errors":[]},"lastSent":)" +
            std::to_string(now - 1000) + R"(,"days":[[)" + std::to_string(d3) + R"(,2,1],[)" +
            std::to_string(d0) + R"(,1,0]],"hopsAway":0,"snr":6.5,"oneWay":true}])");
    // The wider window takes in node 60's record from ten days ago, so its count rises from 1 to
    // 2.
    EXPECT_NE(call("delivery_history", {{"days", 365}}).find(R"("node":60,"tally":{"sent":2)"),
              std::string::npos);
    // Their records stay: the connection test reads its verdicts from them.
    auto kept = delivery::load_delivery(*store, next - 1);
    // next - 1 is the last id given out, the test packet to node 70.
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(kept->has_value());
}

}  // namespace
}  // namespace vantrel::zozi
