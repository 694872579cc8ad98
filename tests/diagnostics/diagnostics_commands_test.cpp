// radio_checks, node_checks, diagnostics_run and diagnostics_fix through the dispatcher against
// the simulated radio and a real radio store.
#include "diagnostics/commands/diagnostics_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "delivery/delivery.h"
#include "platform/fake/fake_ble_central.h"
#include "store/records.h"
#include "store/tracks.h"
#include "support/command_scenario.h"
#include "util/text.h"

namespace vantrel::diagnostics {
namespace {

using namespace std::chrono_literals;

// Builds the exact JSON text expected for one finding, with the keys in the order the commands
// write them. The strings go in unescaped, so a title or detail holding a quote or backslash would
// give broken JSON here. `commands` and `link` are fixed at empty and null, so a finding that
// carries either can't be described with this helper.
std::string finding(const char* id, const char* level, const std::string& title,
                    const std::string& detail, const char* fix = nullptr,
                    const char* fix_label = nullptr) {
    // A null pointer becomes the bare JSON word null; anything else is put in quotes.
    auto q = [](const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string("null"); };
    return R"({"id":")" + std::string(id) + R"(","level":")" + level + R"(","title":")" + title +
           R"(","detail":")" + detail + R"(","fix":)" + q(fix) + R"(,"fixLabel":)" + q(fix_label) +
           R"(,"commands":[],"link":null})";
}

// Registers the diagnostics commands in the scenario's table on construction, so each test can
// call them by name. The helpers below write rows straight into the store. Those holding an ASSERT
// return void, because gtest's fatal assertions need that.
struct DiagnosticsCommands : vantrel::testing::CommandScenario {
    DiagnosticsCommands() { register_diagnostics_commands(table); }

    // Both figures are picked to show up as findings and to show the rounding: 31.6 is reported as
    // "32%" and 7.46 as "7.5%".
    static sim::SimConfig config() {
        auto c = three_nodes();
        c.own.channel_utilization = 31.6f;
        c.own.air_util_tx = 7.46f;
        return c;
    }
    // Dereferences the current store without a check, so the history has to be open first. The
    // tests that use it call `mesh(own())` beforehand; after `mesh(std::nullopt)` there is no open
    // history.
    store::Store& store() { return *zozi::current_store(*history); }
    std::int64_t now() const { return clock->unix_ms(); }

    // Writes a `nodes` row directly, with `last_heard` also serving as `first_seen`. The key is
    // optional so that a test can tell a missing key (nullopt) from one stored as an empty string.
    void node_row(std::uint32_t num, const std::string& info, std::int64_t last_heard,
                  std::optional<std::string> key, bool key_changed) {
        auto conn = store().lock();
        ASSERT_TRUE(conn->run("INSERT INTO nodes(num, info, first_seen, last_heard, public_key, "
                              "key_changed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              num, info, last_heard, last_heard, key, key_changed)
                        .ok());
    }
    // Stores a message heard now. 0xFFFFFFFF is the broadcast address: such a message is filed
    // under its channel, as in "ch:1", while one sent to a single node is filed under its sender,
    // as in "dm:" and the node number.
    void message(std::uint32_t id, std::uint32_t from, std::uint32_t to, std::uint32_t channel,
                 bool pki, bool outgoing = false, bool emoji = false) {
        store::StoredMessage m;
        m.conv = to == 0xFFFFFFFF ? "ch:" + std::to_string(channel) : "dm:" + std::to_string(from);
        m.packet_id = id;
        m.from_node = from;
        m.to_node = to;
        m.channel = channel;
        m.text = "hi";
        m.time = now();
        m.outgoing = outgoing;
        m.status = "received";
        m.pki = pki;
        m.emoji = emoji;
        ASSERT_TRUE(store::insert_message(store(), m).ok());
    }
    // Stores a delivery from the own radio, sent `age` milliseconds before now, one hour by
    // default. The age decides whether a check's time window includes the record; the small `t`
    // values the tests give their events merely number them in order.
    void delivery(std::uint32_t id, std::uint32_t to, std::vector<delivery::DeliveryEvent> events,
                  std::int64_t age = 3'600'000) {
        delivery::DeliveryRecord r;
        r.packet_id = id;
        r.from_node = own();
        r.to_node = to;
        r.port = 1;
        r.time = now() - age;
        r.hop_limit = 3;
        r.events = std::move(events);
        ASSERT_TRUE(delivery::insert_delivery(store(), r).ok());
    }
};

// This and the next four constants open the expected list in both radio check tests. They depend
// on the simulated radio's settings and node list, which are the same in both, and not on the
// store.
const std::string kAirSettings = finding(
    "airSettings", "info", "What other radios must match to hear this one",
    "Region EU_868, preset LONG_FAST, frequency slot default. Radios that differ in any of these "
    "can't hear each other at all; exchange diagnostic files to compare.");
const std::string kHops =
    finding("hops", "ok", "Hop limit 3", "Up to that many relays may pass your messages on.");
const std::string kFirmware =
    finding("firmware", "info", "Firmware 2.8.0.sim",
            "Radios on very different versions (2.5 vs 2.7) disagree on routing details; if direct "
            "messages fail between two radios, compare versions.");
const std::string kOwnKey = finding(
    "ownKey", "problem", "This radio has no key",
    "Without a key, nobody can send it end-to-end encrypted direct messages. Generate one under "
    "Radio settings → Security.");
// Four nodes is also the `node_count` that NodeFactsGathering expects from the same config.
const std::string kNodeList =
    finding("nodeList", "ok", "4 nodes in the node list", "Room to spare.");

TEST_F(DiagnosticsCommands, RadioChecksFromThePicture) {
    connect(config());
    mesh(std::nullopt);
    EXPECT_EQ(
        run("radio_checks", Json::object()),
        "[" + kAirSettings + "," + kHops + "," + kFirmware + "," + kOwnKey + "," + kNodeList + "," +
            finding("channelUtil", "warn", "Air 32% in use",
                    "How much of the time your radio hears something being transmitted: busy: "
                    "radios start holding back, and some messages collide.") +
            "," +
            finding("airTx", "warn", "Transmitting 7.5% of the time",
                    "Close to the limits many regions set (10% an hour in Europe). Past them, the "
                    "radio refuses to send.") +
            "]");
}

// The same radio with an open history. Stored telemetry now takes the place of the radio's own
// figures, and the stored deliveries add the "queue" and "recent" findings.
TEST_F(DiagnosticsCommands, RadioChecksWithTheStore) {
    connect(config());
    mesh(own());
    // 45.2 replaces the radio's 31.6 and lifts the finding from warn to problem, shown as "45%".
    // The stored airtime of 3 replaces 7.46, and at that level the "airTx" finding drops out of
    // the list.
    ASSERT_TRUE(
        store::insert_telemetry(
            store(), own(), {{"deviceMetrics", {{"channelUtilization", 45.2}, {"airUtilTx", 3}}}})
            .ok());
    using E = delivery::DeliveryEvent;
    // Deliveries 1 to 3 are the direct messages of the last day: one confirmed, one never
    // confirmed and one merely handed over. The last adds to the total but to no outcome, hence "3
    // sent, 1 confirmed, 1 never confirmed, 0 failed".
    delivery(1, node(0),
             {E{.t = 1, .kind = delivery::DeliveryKind::handed},
              E{.t = 2, .kind = delivery::DeliveryKind::confirmed}},
             7'200'000);
    delivery(2, node(1),
             {E{.t = 1, .kind = delivery::DeliveryKind::queued, .free = 9, .max = 16},
              E{.t = 2, .kind = delivery::DeliveryKind::no_confirmation}},
             5'000'000);
    // This is the newest record with queue figures, and its 2 of 16 free places are what the queue
    // finding quotes, not the 9 of 16 in the older delivery 2.
    delivery(3, node(1),
             {E{.t = 1, .kind = delivery::DeliveryKind::queued, .free = 2, .max = 16},
              E{.t = 2, .kind = delivery::DeliveryKind::handed}},
             1'000'000);
    // A broadcast is not a direct message, so it stays out of the count. It is also the newest
    // record and has no queue figures, which must not hide those of delivery 3.
    delivery(4, 0xFFFFFFFF, {E{.t = 1, .kind = delivery::DeliveryKind::handed}}, 100);
    // 90,000,000 ms is 25 hours. If the record were counted, the text would read 4 sent and 2
    // confirmed.
    delivery(5, node(2), {E{.t = 1, .kind = delivery::DeliveryKind::confirmed}},
             90'000'000);  // older than a day
    EXPECT_EQ(run("radio_checks", Json::object()),
              "[" + kAirSettings + "," + kHops + "," + kFirmware + "," + kOwnKey + "," + kNodeList +
                  "," +
                  finding("channelUtil", "problem", "Air 45% in use",
                          "How much of the time your radio hears something being transmitted: "
                          "very busy: many messages will collide and be lost.") +
                  "," +
                  finding("queue", "warn", "Send queue nearly full",
                          "Only 2 of 16 places free in the radio's send queue: it can't transmit "
                          "as fast as things are queued (busy air or duty-cycle limit).") +
                  "," +
                  finding("recent", "info", "Direct messages in the last day",
                          "3 sent, 1 confirmed, 1 never confirmed, 0 failed.") +
                  "]");
}

// One node with something to report in nearly every row, compared as the complete list so that the
// order of the findings is pinned too. A second call asks about a node that neither the radio nor
// the store knows.
TEST_F(DiagnosticsCommands, NodeChecks) {
    connect(config());
    mesh(own());
    const std::uint32_t n = node(0);  // "Node 01", directly heard at 8 dB
    // The radio's own record wins over this row: the findings say "Node 01" and 8.0 dB, not
    // "Stored" and 5. `isFavorite` still comes through from the row and yields the favourite
    // finding. 5,400,000 ms is an hour and a half, which is cut down to "1 h ago".
    node_row(n, R"({"user":{"longName":"Stored","shortName":"ST"},"snr":5,"isFavorite":true})",
             now() - 5'400'000, "K", true);
    // Shares the key "K", so it is named in the "sameKey" finding; 77 is 0x4d, written !0000004d.
    // Node 78 has no key and is not named.
    node_row(77, "{}", now(), "K", false);
    node_row(78, "{}", now(), std::nullopt, false);
    // Messages 1 and 2 make "Team (2)" and message 6 makes "channel 6 (1)". Message 3 is what
    // shows that the node has our key. Counting the reaction as well would turn the first figure
    // into "Team (3)".
    message(1, n, 0xFFFFFFFF, 1, false);
    message(2, n, 0xFFFFFFFF, 1, true);
    message(3, n, own(), 0, true);                     // end-to-end encrypted direct message
    message(4, n, own(), 0, false);                    // a plain one counts nowhere
    message(5, n, 0xFFFFFFFF, 1, false, false, true);  // a reaction
    message(6, n, 0xFFFFFFFF, 6, false);               // a channel the radio has no name for
    using E = delivery::DeliveryEvent;
    // These three give "1 of 3 direct messages confirmed, 2 passed on but never confirmed".
    // Delivery 13 is about eight days old; were it included, the total would be 4 and a NO_ROUTE
    // failure would appear in the text.
    delivery(10, n, {E{.t = 1, .kind = delivery::DeliveryKind::confirmed}});
    delivery(11, n, {E{.t = 1, .kind = delivery::DeliveryKind::no_confirmation}});
    delivery(12, n, {E{.t = 1, .kind = delivery::DeliveryKind::no_confirmation}});
    delivery(13, n, {E{.t = 1, .kind = delivery::DeliveryKind::error, .code = "NO_ROUTE"}},
             700'000'000);  // too old

    EXPECT_EQ(
        run("node_checks", {{"node", n}}),
        "[" + finding("heard", "ok", "Last heard 1 h ago", "Heard directly, signal 8.0 dB.") + "," +
            finding("theirKey", "ok", "Your radio has their key",
                    "Direct messages to them are end-to-end encrypted.") +
            "," +
            finding("keyChanged", "warn", "Their key changed",
                    "Node 01 now uses a different key than before. That's what a re-flashed or "
                    "factory-reset radio looks like (or, rarely, someone else using its ID). Until "
                    "both radios have each other's current key, direct messages fail.",
                    "acceptKey", "It's expected: accept the new key") +
            "," +
            finding("sameKey", "problem", "Another node has the same key",
                    "!0000004d uses the same public key as Node 01. Keys must be unique: two "
                    "radios restored from the same backup can't tell their direct messages apart. "
                    "Give one of them a new key (Radio settings → Security).") +
            "," +
            finding(
                "ourKey", "ok", "They have your key",
                "Node 01 has sent or confirmed end-to-end encrypted direct messages with you.") +
            "," +
            finding("channels", "ok", "Channels you share",
                    "You've received their messages on Team (2), channel 6 (1).") +
            "," +
            finding("tally", "warn", "Your recent messages to them",
                    "1 of 3 direct messages confirmed, 2 passed on but never confirmed.") +
            "," +
            finding("favourite", "ok", "Favourite",
                    "Your radio keeps it in its node list however busy the mesh gets.") +
            "]");

    // A node nobody knows.
    EXPECT_EQ(run("node_checks", {{"node", 0x00C0FFEE}}),
              "[" +
                  finding("heard", "warn", "Never heard over the radio",
                          "Your radio knows !00c0ffee from its node list, but Vantrel hasn't "
                          "heard anything from it since it started keeping history.") +
                  "," +
                  finding("theirKey", "warn", "Your radio doesn't have their key",
                          "Direct messages to !00c0ffee can't be end-to-end encrypted, so they go "
                          "out with the channel's key instead. They only arrive if !00c0ffee has "
                          "the same primary channel, and newer firmware may refuse them. Keys "
                          "travel in node info, which radios send every few hours.",
                          "exchangeKeys", "Exchange keys now") +
                  "," +
                  finding("ourKey", "info", "Not known whether they have your key",
                          "Nothing yet shows whether their radio has your key. A connection test "
                          "or a key exchange settles it.") +
                  "]");
}

// Calls `collect_node_facts` directly, because the merged records and channel names are easier to
// check there than in the finished texts. The later parts cover the JSON merge by itself and a
// stored number that is too large.
TEST_F(DiagnosticsCommands, NodeFactsGathering) {
    connect(config());
    mesh(own());
    const std::uint32_t n = node(1);
    // Both rows hold the same empty key. Comparing keys without setting empty ones aside would
    // report the two nodes as sharing one.
    node_row(n, R"({"user":{"longName":"A","shortName":"AA"},"snr":5})", now(), "", false);
    node_row(90, "{}", now(), "", false);  // an empty key is no key
    auto session = *result_of(spawn(radio::connected_session(radio)));
    auto facts =
        result_of(spawn(collect_node_facts(session, zozi::current_store(*history), n, now())));
    ASSERT_TRUE(facts.ok());
    EXPECT_TRUE(facts->sharing_key_nodes.empty());
    // The names come from the radio's record and replace the stored "A" and "AA".
    EXPECT_EQ(facts->node["user"]["longName"], "Node 02");
    EXPECT_EQ(facts->node["user"]["shortName"], "N02");
    EXPECT_EQ(facts->node["hopsAway"], 1);
    EXPECT_EQ(facts->own["user"]["longName"], "Sim Radio");
    EXPECT_EQ(facts->node_count, 4u);
    // A channel without a name of its own is listed under its number, so the texts always have
    // something to show for it.
    EXPECT_EQ(facts->channels.front(), (std::pair<std::uint32_t, std::string>{0, "channel 0"}));
    EXPECT_EQ(facts->channels.at(1).second, "Team");

    // A stored value the radio's record lacks stays; a stored non-object is replaced whole.
    nlohmann::json target = {{"user", {{"longName", "A"}, {"shortName", "AA"}}}, {"snr", 5}};
    // Objects are merged key by key, also inside `user`: `longName` is overwritten, `shortName`
    // and `snr` stay as they were, and `hopsAway` is added.
    store::merge_json(target, {{"user", {{"longName", "B"}}}, {"hopsAway", 2}});
    EXPECT_EQ(target, nlohmann::json::parse(
                          R"({"hopsAway":2,"snr":5,"user":{"longName":"B","shortName":"AA"}})"));
    nlohmann::json scalar = 7;
    store::merge_json(scalar, {{"a", 1}});
    EXPECT_EQ(scalar, nlohmann::json::parse(R"({"a":1})"));

    // A stored number beyond 32 bits is the database's failure, not a wrong count.
    {
        // Raw SQL is used because the `message` helper takes a 32-bit channel and couldn't pass
        // this value. 4294967296 is 2^32, one more than fits; 4294967295 in `to_node` still does.
        // The block lets go of the connection before the command below reads the store.
        auto conn = store().lock();
        ASSERT_TRUE(conn->run("INSERT INTO messages(conv, packet_id, from_node, to_node, channel, "
                              "text, time, outgoing, status, via_mqtt, pki, reply_id, emoji) "
                              "VALUES ('ch:1', 9, ?1, 4294967295, 4294967296, 'x', 0, 0, 'r', 0, "
                              "0, 0, 0)",
                              n)
                        .ok());
    }
    // One unreadable row fails the whole command, rather than being skipped or wrapped round to
    // channel 0.
    EXPECT_EQ(run("node_checks", {{"node", n}}),
              "error: The stored number 4294967296 doesn't fit in 32 bits.");
}

// Without a radio, both check commands refuse. A missing argument is still reported as such, so
// arguments are read before the radio is looked for. `diagnostics_fix` names the unknown id
// instead of complaining about the radio.
TEST_F(DiagnosticsCommands, Refusals) {
    no_radio();
    mesh(std::nullopt);
    EXPECT_EQ(run("radio_checks", Json::object()), "error: No radio connected");
    EXPECT_EQ(run("node_checks", {{"node", 1}}), "error: No radio connected");
    EXPECT_EQ(run("node_checks", Json::object()),
              "error: invalid args `node` for command `node_checks`: command node_checks missing "
              "required key node");
    EXPECT_EQ(run("diagnostics_fix", {{"id", "driver"}}), "error: Unknown fix driver");
    EXPECT_EQ(run("diagnostics_fix", {{"id", ""}}), "error: Unknown fix ");
    // Just the start of the message is compared, up to where the reason for the type mismatch
    // follows.
    EXPECT_TRUE(run("diagnostics_fix", {{"id", 5}})
                    .starts_with("error: invalid args `id` for command `diagnostics_fix`: "));
}

// A connected radio whose history isn't open: `node_checks` needs the store and refuses, while
// `radio_checks` still answers from what the radio reports.
TEST_F(DiagnosticsCommands, NoHistoryOpen) {
    connect(config());
    mesh(std::nullopt);
    EXPECT_EQ(run("node_checks", {{"node", node(0)}}),
              "error: This radio's history isn't open (locked, or not connected)");
    EXPECT_TRUE(run("radio_checks", Json::object()).starts_with("[{\"id\":\"airSettings\""));
}

// Runs the computer checks against directories inside the test's own folder, so USB devices
// plugged into the machine running the test can't change the result.
TEST_F(DiagnosticsCommands, DiagnosticsRun) {
    no_radio();
    auto central = std::make_shared<platform::FakeBleCentral>(*clock);
    auto ble = std::make_shared<ble::BleEnv>();
    ble->central = central;
    ble->clock = clock;
    // The environment has to be in the app's states before the command runs. The fake central is
    // left as constructed, which leads to the "No Bluetooth adapter found" finding.
    app->states.manage(std::make_shared<ComputerEnv>(sysfs_computer_env(
        {folder.path() / "sys", folder.path() / "dev"}, folder.path() / "proc", ble)));
    EXPECT_EQ(run_waiting("diagnostics_run", Json::object()),
              "[" +
                  finding("allgood", "ok", "No problems found",
                          "USB radios should show up and flash normally.") +
                  "," +
                  finding("nothing", "info", "No USB radios plugged in",
                          "If one is plugged in and doesn't appear, the cable may be charge-only. "
                          "Try another.") +
                  "," +
                  finding("ble", "info", "Bluetooth isn't available",
                          "No Bluetooth adapter found on this computer") +
                  "]");
}

}  // namespace
}  // namespace vantrel::diagnostics
