// The node, key, contact, telemetry and statistics commands through the dispatcher, against
// the simulated radio on the manual clock and a real radio store.
#include "zozi/commands/node_commands.h"

#include <gtest/gtest.h>

#include "proto/ports.h"
#include "radio/requests_fixture.h"
#include "store/records.h"
#include "store/tracks.h"
#include "support/dispatch.h"
#include "support/mesh_fixture.h"
#include "util/base64.h"
#include "util/text.h"
#include "vault/temp_folder.h"
#include "zozi/links.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {
namespace {

using namespace std::chrono_literals;
using proto::AdminMessage;

// Calls the node commands by name and checks their answers, the packets sent, the events announced
// and the rows stored. The constructor builds the history, the Zozi on top of it and the app; a
// test then adds a radio with connect() or no_radio(), or neither where the command needs none.
// run() waits for the answer, while begin() leaves it in a slot so a test can move the clock
// first.
struct NodeCommands : radio::testing::RequestScenario {
    // Members are destroyed in reverse order, so the history, whose files lie in here, goes before
    // the folder does.
    vault::testing::TempFolder folder;
    std::shared_ptr<History> history;
    std::shared_ptr<Zozi> zozi;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    app::CommandTable table;
    // Guards events: the sink that fills it and take_events() both use this mutex.
    std::mutex mutex;
    std::vector<std::string> events;

    NodeCommands() {
        // Zozi is built on the history, so the history comes first. The radio isn't added here,
        // which leaves a test free to choose between connect() and no_radio().
        history = vantrel::testing::test_history(folder.path(), io.get_executor(), clock);
        zozi = std::make_shared<Zozi>(history, vantrel::testing::text_event_sink(events, mutex),
                                      clock);
        app->executor = io.get_executor();
        app->states.manage(zozi);
        register_node_commands(table);
    }

    // A radio that never connected.
    void no_radio() { app->states.manage(vantrel::testing::idle_radio(io, clock)); }

    // Connects the radio (registered for the commands) and, with `history_open`, opens its store.
    void connect(bool history_open = true, sim::SimConfig config = three_nodes()) {
        start(std::move(config));
        app->states.manage(radio);
        if (history_open) {
            // The store is opened under the radio's own number, so the radio has to be started
            // first.
            ASSERT_TRUE(open_radio_store(*history, own()));
        }
    }

    void TearDown() override {
        RequestScenario::TearDown();
        // The store's save task sleeps on the test clock: one more interval lets it end.
        app.reset();
        // The app holds the Zozi and the Zozi holds the history, so all three have to be let go
        // before the history can end.
        zozi.reset();
        history.reset();
        // Moving the clock wakes the sleeping task and the poll runs it to its end, so the order
        // of the two matters.
        clock->advance(ZoziTiming{}.store_save.interval);
        runtime::testing::poll(io);
    }

    // Starts a command; the answer (or "error: " and the text) lands in the returned slot.
    std::shared_ptr<std::optional<std::string>> begin(const std::string& name, Json args) {
        // The slot is shared because the answer may come long after begin() has returned, once the
        // test moves the clock.
        auto out = vantrel::testing::begin_command(table, app, name, std::move(args));
        if (links)
            settle();
        else
            runtime::testing::poll(io);
        return out;
    }
    std::string run(const std::string& name, Json args = Json::object()) {
        auto out = begin(name, std::move(args));
        // Some answers need several rounds of radio traffic. The limit of 50 lets a command that
        // doesn't answer fail the test with a readable text and not hang it.
        for (int i = 0; i < 50 && !*out && links; ++i) settle();
        return out->value_or("(no answer)");
    }

    // Goes through the packets from the start on each call, so a test looks at the last entry for
    // its newest command.
    std::vector<AdminMessage> admin_sent() const {
        std::vector<AdminMessage> out;
        for (const auto& p : sent_packets()) {
            const auto& d = std::get<proto::ZoziPacket::decoded>(p.payload_variant);
            if (d.portnum != proto::port_number(proto::PortNum::ADMIN_APP)) continue;
            auto m = proto::decode_admin_message(d.payload);
            EXPECT_TRUE(m.ok());
            out.push_back(m.value());
        }
        return out;
    }
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        // Takes the events out under the lock, so each call returns just those since the one
        // before.
        return std::exchange(events, {});
    }
    std::shared_ptr<store::Store> store() { return current_store(*history); }
    Json stored_info(std::uint32_t node) {
        auto rows = store::load_nodes(*store());
        for (const auto& r : *rows)
            if (r.num == node) return r.info;
        // A node without a row gives JSON null, which the remove case compares with.
        return nullptr;
    }
};

TEST_F(NodeCommands, NodeActionsSendTheirAdminMessage) {
    connect();
    const std::uint32_t n = node(1);
    struct Case {
        std::string action;
        std::size_t member;
        std::string event;  // the event after the history update
    };
    const std::string info = R"("info":{"isFavorite":true,"isIgnored":true},)";
    // The cases build on each other through the stored row: after favorite and ignore both flags
    // are true, unfavorite clears one and leaves the other, and unignore clears that. An empty
    // event marks the case where the row is removed.
    const std::vector<Case> cases{
        {"favorite", AdminMessage::set_favorite_node, R"({"isFavorite":true})"},
        {"ignore", AdminMessage::set_ignored_node, R"({"isFavorite":true,"isIgnored":true})"},
        {"unfavorite", AdminMessage::remove_favorite_node,
         R"({"isFavorite":false,"isIgnored":true})"},
        {"unignore", AdminMessage::remove_ignored_node,
         R"({"isFavorite":false,"isIgnored":false})"},
        {"remove", AdminMessage::remove_by_nodenum, ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run("node_action", {{"node", n}, {"action", c.action}}), "null") << c.action;
        const auto sent = admin_sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().payload_variant.index(), c.member) << c.action;
        // The messages tested here carry just the node number, a uint32. An alternative of another
        // type becomes 0 and fails the comparison; the constexpr branch is needed because such
        // types needn't convert to a number.
        EXPECT_EQ(std::visit(
                      [](const auto& v) -> std::uint64_t {
                          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::uint32_t>)
                              return v;
                          else
                              return 0;
                      },
                      sent.back().payload_variant),
                  n)
            << c.action;
        const auto got = take_events();
        ASSERT_EQ(got.size(), 1u) << c.action;
        if (c.event.empty()) {
            EXPECT_EQ(got[0], "nodeRemoved {\"num\":" + std::to_string(n) + "}");
            EXPECT_EQ(stored_info(n), nullptr);
        } else {
            EXPECT_EQ(got[0].rfind("node {", 0), 0u);
            // The page and the store must agree: the text looked for in the event is also parsed
            // and compared with the row.
            EXPECT_NE(got[0].find("\"info\":" + c.event), std::string::npos) << got[0];
            EXPECT_EQ(stored_info(n), Json::parse(c.event));
        }
    }
    // Removing a node the history doesn't know still tells the page.
    EXPECT_EQ(run("node_action", {{"node", 77}, {"action", "remove"}}), "null");
    EXPECT_EQ(take_events(), (std::vector<std::string>{"nodeRemoved {\"num\":77}"}));

    // An unknown action (the case counts) sends nothing.
    const auto before = sent_packets().size();
    EXPECT_EQ(run("node_action", {{"node", n}, {"action", "Favorite"}}),
              "error: Unknown action Favorite");
    EXPECT_EQ(sent_packets().size(), before);
    EXPECT_EQ(run("node_action", {{"node", n}}).rfind("error: invalid args `action`", 0), 0u);
}

TEST_F(NodeCommands, NodeActionWithoutHistoryChangesTheRadioOnly) {
    // The history stays closed, so the radio still takes the favorite but there is no row to
    // change and no event to announce.
    connect(false);
    EXPECT_EQ(run("node_action", {{"node", node(0)}, {"action", "favorite"}}), "null");
    ASSERT_EQ(admin_sent().size(), 1u);
    EXPECT_EQ(admin_sent()[0].payload_variant.index(), AdminMessage::set_favorite_node);
    EXPECT_TRUE(take_events().empty());
    const std::string closed = "error: This radio's history isn't open (locked, or not connected)";
    EXPECT_EQ(run("list_nodes"), closed);
    EXPECT_EQ(run("forget_node", {{"node", 1}}), closed);
    EXPECT_EQ(run("accept_key", {{"node", 1}}), closed);
    EXPECT_EQ(run("traceroutes", {{"node", 1}}), closed);
    EXPECT_EQ(run("telemetry", {{"node", 1}, {"since", 0}}), closed);
    EXPECT_EQ(run("telemetry_nodes"), closed);
    EXPECT_EQ(run("contact_share", {{"node", 1}}), "error: Storage is locked");
}

TEST_F(NodeCommands, NodeListAndForget) {
    connect();
    EXPECT_EQ(run("list_nodes"), "[]");
    // Written as heard, node 9 gets listed before node 8, which is stored later but only as a
    // record.
    ASSERT_TRUE(store::upsert_node(*store(), 9, {{"snr", 2.5}}, store::NodeUpdate::heard));
    ASSERT_TRUE(store::upsert_node(*store(), 8, {{"isFavorite", true}}, store::NodeUpdate::record));
    const std::string listed = run("list_nodes");
    EXPECT_EQ(listed.rfind(R"([{"num":9,"info":{"snr":2.5},"firstSeen":)", 0), 0u) << listed;
    EXPECT_LT(listed.find(R"("num":9)"), listed.find(R"("num":8)")) << listed;  // last heard first
    EXPECT_EQ(run("forget_node", {{"node", 9}}), "null");
    // Forgetting a node that has no row succeeds as well; a number that can't be a node's, such as
    // 0 or -1, is refused.
    EXPECT_EQ(run("forget_node", {{"node", 1234}}), "null");
    for (const char* name : {"forget_node", "accept_key"})
        EXPECT_EQ(run(name, {{"node", 0}}), "error: 0 isn't a node's number") << name;
    EXPECT_EQ(run("list_nodes").find(R"("num":9)"), std::string::npos);
    // Forgetting is silent, unlike the remove action above, which announces nodeRemoved.
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(run("forget_node", {{"node", -1}}).rfind("error: invalid args `node`", 0), 0u);
}

TEST_F(NodeCommands, ContactShareParseAndAdd) {
    connect();
    // 0x2a is 42, and the id text writes it as eight hex digits, !0000002a. The stored node is
    // completed step by step, and each contact_share names the first thing still lacking: the row,
    // the user, a readable user, the key. Only then is a link made.
    const std::uint32_t n = 0x2a;
    EXPECT_EQ(run("contact_share", {{"node", n}}), "error: Unknown node !0000002a");
    ASSERT_TRUE(store::upsert_node(*store(), n, {{"snr", 1}}, store::NodeUpdate::heard));
    EXPECT_EQ(run("contact_share", {{"node", n}}),
              "error: !0000002a hasn't sent its user details yet, so there is no contact to share");
    ASSERT_TRUE(
        store::upsert_node(*store(), n, {{"user", {{"longName", 5}}}}, store::NodeUpdate::heard));
    EXPECT_EQ(run("contact_share", {{"node", n}}),
              "error: The stored details of !0000002a can't be shared as a contact");
    // Updates are merged into the stored user: the wrong longName is replaced here, and id and
    // longName stay when the key is added further down.
    ASSERT_TRUE(store::upsert_node(*store(), n,
                                   {{"user", {{"id", "!0000002a"}, {"longName", "Hill"}}}},
                                   store::NodeUpdate::heard));
    EXPECT_EQ(run("contact_share", {{"node", n}}),
              "error: This node hasn't shared its public key yet, so a contact can't be verified");

    const std::string key = base64_encode(proto::Bytes(32, 0x5A));
    ASSERT_TRUE(store::upsert_node(*store(), n,
                                   {{"user", {{"publicKey", key}, {"hwModel", "RAK4631"}}}},
                                   store::NodeUpdate::heard));
    const Json shared = Json::parse(run("contact_share", {{"node", n}}));
    ASSERT_TRUE(shared.is_object()) << shared;
    const std::string url = shared.at("url");
    EXPECT_EQ(url.rfind("https://meshtastic.org/v/#", 0), 0u);
    EXPECT_NE(shared.at("svg").get<std::string>().find("<svg"), std::string::npos);

    const std::string user =
        R"({"hwModel":"RAK4631","id":"!0000002a","longName":"Hill","publicKey":")" + key + R"("})";
    EXPECT_EQ(run("contact_parse", {{"url", url}}), R"({"num":42,"user":)" + user + "}");
    EXPECT_EQ(run("contact_parse", {{"url", "https://meshtastic.org/v/"}}),
              "error: That isn't a contact link");

    // Adding: the link is read before the radio is looked at, and "verified" replaces the flag.
    EXPECT_EQ(run("contact_add", {{"url", "#!!"}, {"verified", true}}),
              "error: That contact link is damaged");
    auto contact = *decode_contact_link(url);
    // Another node number gives a new row, so the check on the store can't be met by what was
    // saved for 0x2a. The link says verified and the argument says no, and the argument must win.
    contact.node_num = 0x51;
    contact.manually_verified = true;
    ASSERT_EQ(run("contact_add", {{"url", contact_link(contact)}, {"verified", false}}), "null");
    auto sent = admin_sent();
    const auto* added = std::get_if<AdminMessage::add_contact>(&sent.back().payload_variant);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->node_num, 0x51u);
    EXPECT_FALSE(added->manually_verified);
    // A contact that isn't verified is stored without the isKeyManuallyVerified field.
    EXPECT_EQ(stored_info(0x51), Json::parse(R"({"user":)" + user + "}"));

    contact.node_num = 0x52;
    contact.manually_verified = false;
    ASSERT_EQ(run("contact_add", {{"url", contact_link(contact)}, {"verified", true}}), "null");
    // added pointed into the old list, so it has to be looked up again once sent is replaced.
    sent = admin_sent();
    added = std::get_if<AdminMessage::add_contact>(&sent.back().payload_variant);
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->manually_verified);
    EXPECT_EQ(stored_info(0x52).value("isKeyManuallyVerified", false), true);
    EXPECT_TRUE(take_events().empty());

    // Accepting a changed key clears the mark.
    ASSERT_TRUE(store::upsert_node(*store(), n,
                                   {{"user", {{"publicKey", base64_encode(proto::Bytes(32, 1))}}}},
                                   store::NodeUpdate::heard));
    EXPECT_NE(run("list_nodes").find(R"("keyChanged":true)"), std::string::npos);
    EXPECT_EQ(run("accept_key", {{"node", n}}), "null");
    EXPECT_EQ(run("list_nodes").find(R"("keyChanged":true)"), std::string::npos);
}

TEST_F(NodeCommands, WithoutRadio) {
    no_radio();
    // contact_add reads its link before the radio, so the link has to be a valid one to get as far
    // as the radio check.
    proto::SharedContact contact;
    contact.node_num = 5;
    contact.user.emplace().long_name = "x";
    // The radio is looked at before the action or the request is read.
    for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
             {"node_action", {{"node", 5}, {"action", "Favorite"}}},
             {"contact_add", {{"url", contact_link(contact)}, {"verified", true}}},
             {"exchange_keys", {{"node", 5}}},
             {"request_info", {{"node", 5}, {"what", "Position"}}},
             {"traceroute", {{"node", 5}}},
         })
        EXPECT_EQ(run(name, args), "error: No radio connected") << name;
}

TEST_F(NodeCommands, ExchangeKeys) {
    auto config = three_nodes();
    config.nodes[2].answers = false;
    connect(false, config);

    EXPECT_EQ(run("exchange_keys", {{"node", node(0)}}), "true");
    const auto request = last_sent();
    EXPECT_EQ(request.to, node(0));
    const auto& data = std::get<proto::ZoziPacket::decoded>(request.payload_variant);
    EXPECT_EQ(data.portnum, 4);
    EXPECT_TRUE(data.want_response);
    auto user = proto::decode_user(data.payload);
    ASSERT_TRUE(user.ok());
    // The request carries this radio's own user details, which is why it can't be sent without
    // them.
    EXPECT_EQ(user->long_name, "Sim Radio");

    // One node-info request per 30 s for the whole radio; a refused one sends nothing.
    advance(10s);
    const auto before = sent_packets().size();
    // 10 of the 30 seconds are gone, and the text names one second more than the 20 left.
    EXPECT_EQ(run("exchange_keys", {{"node", node(1)}}),
              "error: The radio sends one node info every 30 seconds at most. Try again in 21 s.");
    EXPECT_EQ(sent_packets().size(), before);

    // A node that stays quiet for the whole wait (hop limit 3: 50 s) answers false.
    advance(21s);
    auto quiet = begin("exchange_keys", {{"node", node(2)}});
    advance(49s);
    // 49 s is still within the wait and 51 s is past it, so the two checks enclose the 50 s.
    EXPECT_FALSE(*quiet);
    advance(2s);
    EXPECT_EQ(quiet->value_or("(no answer)"), "false");

    // Without the own node's user there is nothing to send.
    session->picture.nodes.erase(own());
    // More than 30 seconds have passed since the last request, so the limit can't be what refuses
    // this one.
    EXPECT_EQ(run("exchange_keys", {{"node", node(0)}}),
              "error: The radio hasn't sent its own details yet");
}

// A request that no answer reaches ends at its deadline, whether the node or the radio itself
// stays quiet.
TEST_F(NodeCommands, RequestInfoEndsWhenNoAnswerComes) {
    auto config = three_nodes();
    config.nodes[2].answers = false;
    connect(true, config);
    auto silent_node = begin("request_info", {{"node", node(2)}, {"what", "position"}});
    // The checks stand one second before and one after the deadline of 60 s.
    advance(59s);
    EXPECT_FALSE(*silent_node);
    advance(2s);
    EXPECT_EQ(silent_node->value_or("(no answer)"),
              "error: No answer from " + node_id_text(node(2)) +
                  " within 60s (out of range, asleep, or busy?)");
    quiet();
    // node(1) would answer, but after quiet() its answer no longer comes through.
    auto silent_radio = begin("request_info", {{"node", node(1)}, {"what", "telemetry"}});
    advance(61s);
    EXPECT_EQ(silent_radio->value_or("(no answer)"),
              "error: No answer from " + node_id_text(node(1)) +
                  " within 60s (out of range, asleep, or busy?)");
}

TEST_F(NodeCommands, RequestInfoAndTraceroute) {
    connect();
    EXPECT_EQ(run("request_info", {{"node", node(0)}, {"what", "telemetry"}}), "null");
    auto request = last_sent();
    EXPECT_EQ(request.to, node(0));
    const auto& data = std::get<proto::ZoziPacket::decoded>(request.payload_variant);
    EXPECT_EQ(data.portnum, 67);
    EXPECT_TRUE(data.want_response);
    auto asked = proto::decode_telemetry(data.payload);
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked->variant.index(), proto::Telemetry::device_metrics);
    // The answer went through the packet handling: stored and announced.
    EXPECT_EQ(Json::parse(run("telemetry_nodes")).at(0).at("num"), node(0));
    auto got = take_events();
    // Other events may come with the answer, so the list is only searched for one of this kind.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                            [](const std::string& e) { return e.rfind("telemetry ", 0) == 0; }));

    // A second telemetry request within 30 s is refused before anything is sent.
    advance(5s);
    const auto before = sent_packets().size();
    // 5 seconds after the first request 25 are left, and the text names 26.
    EXPECT_EQ(run("request_info", {{"node", node(1)}, {"what", "telemetry"}}),
              "error: The radio sends one telemetry every 30 seconds at most. Try again in 26 s.");
    EXPECT_EQ(sent_packets().size(), before);
    EXPECT_EQ(run("request_info", {{"node", node(0)}, {"what", "Position"}}),
              "error: Unknown request Position");
    EXPECT_EQ(sent_packets().size(), before);

    // This is sent while the telemetry wait still runs, so the limit is kept for each kind of
    // request by itself.
    EXPECT_EQ(run("request_info", {{"node", node(0)}, {"what", "position"}}), "null");
    EXPECT_EQ(std::get<proto::ZoziPacket::decoded>(last_sent().payload_variant).portnum, 3);
    {
        // The block ends the statement and then the lock on the store before the commands below
        // need it.
        auto conn = store()->lock();
        auto stmt = conn->prepare("SELECT COUNT(*) FROM positions WHERE num = ?1");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, node(0)).ok());
        ASSERT_TRUE(stmt->step().value_or(false));
        EXPECT_EQ(stmt->column_int64(0).value_or(0), 1);
    }

    // A traceroute to a node one hop away: stored, announced and answered.
    take_events();
    const Json trace = Json::parse(run("traceroute", {{"node", node(1)}}));
    ASSERT_TRUE(trace.is_object()) << trace;
    EXPECT_EQ(trace.at("from"), own());
    EXPECT_EQ(trace.at("to"), node(1));
    // The simulated node(1) is reached through node(0), which is why towards lists it. The same
    // JSON is answered, stored and announced.
    EXPECT_EQ(trace.at("towards"), Json::array({node(0)}));
    EXPECT_EQ(run("traceroutes", {{"node", node(1)}}), "[" + json::json_to_text(trace) + "]");
    EXPECT_EQ(take_events(), (std::vector<std::string>{"traceroute " + json::json_to_text(trace)}));
}

TEST_F(NodeCommands, PacketStats) {
    EXPECT_EQ(run("packet_stats"), R"({"byPort":{},"encrypted":0,"perMinute":[],"since":)" +
                                       std::to_string(zozi->stats.since) +
                                       R"(,"total":0,"viaMqtt":0})");
    auto on_port = [](std::int32_t port, bool mqtt = false) {
        proto::ZoziPacket p;
        p.from = 5;
        p.via_mqtt = mqtt;
        p.payload_variant.emplace<proto::ZoziPacket::decoded>().portnum = port;
        return p;
    };
    proto::ZoziPacket sealed;
    sealed.from = 6;
    sealed.payload_variant.emplace<proto::ZoziPacket::encrypted>(proto::Bytes{1});
    {
        // The lock is let go at the end of the block, before the command runs on this same thread.
        std::lock_guard lock(zozi->stats_mutex);
        zozi->stats.since = 1000;
        // Minutes start at multiples of 60,000 ms: 120,000 and 150,000 fall into the one at
        // 120,000, and 190,000 and 200,000 into 180,000, two packets each.
        count_packet(zozi->stats, on_port(1), 120'000);
        count_packet(zozi->stats, on_port(300, true), 150'000);
        count_packet(zozi->stats, sealed, 190'000);
        count_packet(zozi->stats, on_port(1), 200'000);
    }
    // The sealed packet has no readable port, so byPort adds up to 3 of the total of 4. A port
    // without a name is written as PORT_ and its number.
    EXPECT_EQ(run("packet_stats"),
              R"({"byPort":{"PORT_300":1,"TEXT_MESSAGE_APP":2},"encrypted":1,)"
              R"("perMinute":[[120000,2],[180000,2]],"since":1000,"total":4,"viaMqtt":1})");
}

TEST_F(NodeCommands, TracesAndTelemetryFromTheHistory) {
    connect();
    EXPECT_EQ(run("traceroutes", {{"node", 5}}), "[]");
    EXPECT_EQ(run("telemetry_nodes"), "[]");
    // Twelve are stored with times 1000 to 1011 and ten come back, 1011 down to 1002.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(
            store::insert_traceroute(*store(), 5, 1000 + i, {{"time", 1000 + i}, {"to", 5}}));
    const Json traces = Json::parse(run("traceroutes", {{"node", 5}}));
    ASSERT_EQ(traces.size(), 10u);
    EXPECT_EQ(traces.front(), Json::parse(R"({"time":1011,"to":5})"));  // newest first

    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            store::insert_telemetry(*store(), 7, {{"deviceMetrics", {{"batteryLevel", 50 + i}}}}));
    ASSERT_TRUE(store::insert_telemetry(*store(), 8, {{"deviceMetrics", {{"batteryLevel", 9}}}}));
    const Json nodes = Json::parse(run("telemetry_nodes"));
    ASSERT_EQ(nodes.size(), 2u) << nodes;
    Json seven;
    for (const auto& n : nodes)
        if (n.at("num") == 7) seven = n;
    EXPECT_EQ(seven.at("count"), 5);
    // Telemetry is listed oldest first, so its last entry has the time given as latest.
    EXPECT_EQ(seven.at("latest"),
              Json::parse(run("telemetry", {{"node", 7}, {"since", 0}})).back().at("time"));

    // An hour ahead of the clock, past the rows stored here.
    const std::int64_t future = clock->unix_ms() + 3'600'000;
    EXPECT_EQ(run("telemetry", {{"node", 7}, {"since", future}}), "[]");
    EXPECT_EQ(
        run("telemetry", {{"node", 7}, {"since", 1.5}}).rfind("error: invalid args `since`", 0),
        0u);
}

}  // namespace
}  // namespace vantrel::zozi
