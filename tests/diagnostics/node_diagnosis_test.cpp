// The node diagnosis over facts made by hand: every row at its thresholds.
#include "diagnostics/node_diagnosis.h"

#include <gtest/gtest.h>

#include "diagnostics/finding_lists.h"
#include "support/delivery_kinds.h"

namespace vantrel::diagnostics {
namespace {

using L = FindingLevel;
using nlohmann::json;

// A fixed time in milliseconds, so that ages can be set exactly on a threshold.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Appears in the texts as "!1234abcd" wherever the node has no long name.
constexpr std::uint32_t kNode = 0x1234ABCD;

// Facts about a node that was never heard: `last_heard` stays unset, and everything else keeps its
// default until a test fills it in.
NodeFacts facts(json node = json::object()) {
    NodeFacts f;
    f.num = kNode;
    f.now = kNow;
    f.node = std::move(node);
    return f;
}
// The same facts, last heard `age` milliseconds before `kNow`. A negative age puts that moment in
// the future.
NodeFacts heard(json node, std::int64_t age) {
    auto f = facts(std::move(node));
    f.last_heard = kNow - age;
    return f;
}

using testing::find;
using testing::ids;

// A delivery to the node under test. `pki` matters for the "ourKey" finding, where a confirmation
// is evidence when the message itself was end-to-end encrypted.
delivery::DeliveryRecord sent(std::vector<delivery::DeliveryEvent> events, bool pki = false) {
    delivery::DeliveryRecord r;
    r.to_node = kNode;
    r.pki = pki;
    r.events = std::move(events);
    return r;
}
// Makes an event from the name of its kind, such as "noConfirmation". `code` carries the error
// name that the key and tally findings read.
delivery::DeliveryEvent event(std::string_view kind,
                              std::optional<std::string> code = std::nullopt) {
    delivery::DeliveryEvent e = vantrel::testing::delivery_event(1, kind);
    e.code = std::move(code);
    return e;
}

// With nothing known, three findings remain: never heard, no key of theirs, and no evidence about
// ours. The second offers a key exchange, so the third doesn't offer it again.
TEST(NodeDiagnosis, UnknownNode) {
    auto out = node_diagnosis(facts());
    ASSERT_EQ(ids(out), (std::vector<std::string>{"heard", "theirKey", "ourKey"}));
    EXPECT_EQ(out[0].level, L::warn);
    EXPECT_EQ(out[0].title, "Never heard over the radio");
    EXPECT_EQ(out[0].detail,
              "Your radio knows !1234abcd from its node list, but Vantrel hasn't heard anything "
              "from it since it started keeping history.");
    EXPECT_EQ(out[1].level, L::warn);
    EXPECT_EQ(out[1].fix, "exchangeKeys");
    EXPECT_EQ(out[1].fixLabel, "Exchange keys now");
    EXPECT_EQ(out[2].level, L::info);
    EXPECT_EQ(out[2].title, "Not known whether they have your key");
    EXPECT_EQ(out[2].fix, std::nullopt);

    // It is our own radio that is licensed here, and that is enough to replace both key findings
    // with the single "licensed" one.
    auto licensed = facts();
    licensed.own = {{"user", {{"isLicensed", true}}}};
    // From 60 nodes on, making the node a favourite is suggested; with 59 the finding is absent.
    licensed.node_count = 60;
    out = node_diagnosis(licensed);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"heard", "licensed", "favourite"}));
    EXPECT_EQ(out[2].level, L::warn);
    EXPECT_EQ(out[2].fix, "favourite");
    licensed.node_count = 59;
    EXPECT_EQ(find(node_diagnosis(licensed), "favourite"), nullptr);
    // The empty long name doesn't count.
    auto empty_name = facts({{"user", {{"longName", ""}}}});
    EXPECT_NE(node_diagnosis(empty_name)[0].detail.find("!1234abcd"), std::string::npos);
}

TEST(NodeDiagnosis, AgeTexts) {
    // Ages are cut down to whole units, never rounded up: 3,599,999 ms is "59 min ago". Hours run
    // on until 48 of them are complete, so 172,799,999 ms is "47 h ago" and one millisecond more
    // is "2 days ago". A clock difference of less than a minute into the future still reads "just
    // now".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "just now"},         {30'000, "just now"},      {59'999, "just now"},
        {-59'999, "just now"},   {60'000, "1 min ago"},     {3'599'999, "59 min ago"},
        {3'600'000, "1 h ago"},  {172'799'999, "47 h ago"}, {172'800'000, "2 days ago"},
        {-60'000, "0 days ago"},
    };
    for (const auto& [age, text] : cases) {
        EXPECT_EQ(heard_age_text(age), text) << age;
        EXPECT_EQ(node_diagnosis(heard(json::object(), age))[0].title,
                  std::string("Last heard ") + text);
    }
}

TEST(NodeDiagnosis, HeardLevelsAndWhere) {
    // Both sentences start with a space because they are appended to the one that says how the
    // node was heard.
    const std::string stale_sentence =
        " It may be off, out of range, or moved. Messages to it will wait in relays' memory only "
        "briefly.";
    const std::string mqtt_sentence =
        " Direct messages may not reach it over the radio, and the internet path only carries "
        "messages if both ends and the channel allow MQTT.";
    struct Case {
        json node;
        std::int64_t age;
        L level;
        std::string detail;
    };
    // 21,600,000 ms is six hours, and the limit itself still counts as ok. Hearing the node
    // through MQTT turns the stale warning into info and also keeps "directly" out of the text
    // despite zero hops. A hop count that is negative or not an integer is ignored, as is a record
    // that isn't an object; all of these give plain "Heard.".
    const Case cases[] = {
        {json::object(), 21'600'000, L::ok, "Heard."},
        {json::object(), 21'600'001, L::warn, "Heard." + stale_sentence},
        {{{"viaMqtt", true}, {"hopsAway", 0}},
         21'600'001,
         L::info,
         "Heard through the internet (MQTT), not over the radio." + stale_sentence + mqtt_sentence},
        {{{"hopsAway", 1}}, 0, L::ok, "Heard, 1 hop away."},
        {{{"hopsAway", 3}, {"snr", -20}}, 0, L::ok, "Heard, 3 hops away."},
        {{{"hopsAway", 0}, {"snr", -7.25}}, 0, L::ok, "Heard directly, signal -7.2 dB."},
        {{{"hopsAway", 0}}, 0, L::ok, "Heard directly."},
        {{{"hopsAway", -1}, {"snr", 5}}, 0, L::ok, "Heard."},
        {{{"hopsAway", 0.0}}, 0, L::ok, "Heard."},
        {json::array(), 0, L::ok, "Heard."},
    };
    for (const auto& c : cases) {
        const auto out = node_diagnosis(heard(c.node, c.age));
        EXPECT_EQ(out[0].level, c.level) << c.node;
        EXPECT_EQ(out[0].detail, c.detail) << c.node;
    }
}

TEST(NodeDiagnosis, WeakSignal) {
    // The limit lies between -12.0 dB, which is still fine, and -12.5 dB. It applies to nodes
    // known to be heard directly: with two hops, or no hop count at all, even -20 dB gives no
    // finding.
    const std::tuple<json, bool> cases[] = {
        {{{"hopsAway", 0}, {"snr", -12.0}}, false},
        {{{"hopsAway", 0}, {"snr", -12.5}}, true},
        {{{"hopsAway", 2}, {"snr", -20.0}}, false},
        {{{"snr", -20.0}}, false},
    };
    for (const auto& [node, weak] : cases) {
        const auto out = node_diagnosis(heard(node, 0));
        const auto* s = find(out, "signal");
        EXPECT_EQ(s != nullptr, weak) << node;
        if (s) {
            // The signal finding comes right after "heard".
            EXPECT_EQ(ids(out)[1], "signal");
            EXPECT_EQ(s->detail,
                      "You hear !1234abcd at -12.5 dB, close to the limit. Its answers "
                      "(acknowledgements) may be lost even when your messages arrive.");
        }
    }
    // Never heard: no signal finding, whatever the picture says.
    EXPECT_EQ(find(node_diagnosis(facts({{"hopsAway", 0}, {"snr", -20}})), "signal"), nullptr);
}

TEST(NodeDiagnosis, Keys) {
    const json keyed = {{"user", {{"longName", "Ann"}, {"publicKey", "AAAA"}}}};
    auto f = facts(keyed);
    auto out = node_diagnosis(f);
    EXPECT_EQ(find(out, "theirKey")->level, L::ok);
    EXPECT_EQ(find(out, "ourKey")->fix, "exchangeKeys");  // has their key, nothing known of ours

    f.key_changed = true;
    // Node numbers are written as eight hex digits, so 10 becomes !0000000a. With a second node in
    // the list, the verb changes from "uses" to "use".
    f.sharing_key_nodes = {10};
    out = node_diagnosis(f);
    EXPECT_EQ(ids(out),
              (std::vector<std::string>{"heard", "theirKey", "keyChanged", "sameKey", "ourKey"}));
    EXPECT_EQ(find(out, "keyChanged")->fix, "acceptKey");
    EXPECT_EQ(find(out, "keyChanged")->fixLabel, "It's expected: accept the new key");
    EXPECT_TRUE(
        find(out, "sameKey")->detail.starts_with("!0000000a uses the same public key as Ann."));
    f.sharing_key_nodes = {10, 11};
    EXPECT_TRUE(find(node_diagnosis(f), "sameKey")
                    ->detail.starts_with("!0000000a, !0000000b use the same public key as Ann."));

    // PKI errors: the first code decides the title, every code counts.
    f = facts(keyed);
    // Two of the three errors concern keys, so the text says 2; NO_ROUTE is not counted.
    // PKI_FAILED is included in that number although the text names just the code found first.
    f.deliveries = {sent({event("error", "PKI_UNKNOWN_PUBKEY"), event("error", "NO_ROUTE")}),
                    sent({event("error", "PKI_FAILED")})};
    // The list is kept in a variable because `find` returns a pointer into it, and that pointer is
    // used over several statements. The one-line checks elsewhere can search a temporary, which
    // lives until the statement ends.
    const auto ours_list = node_diagnosis(f);
    const auto* ours = find(ours_list, "ourKey");
    EXPECT_EQ(ours->level, L::problem);
    EXPECT_EQ(ours->title, "They don't have your key");
    EXPECT_EQ(ours->detail,
              "Ann answered 2 of your recent messages with PKI_UNKNOWN_PUBKEY. It may never have "
              "received your node info, or dropped you from a full node list.");
    // With PKI_FAILED now in the first record, the title changes although the errors are the same.
    std::swap(f.deliveries[0], f.deliveries[1]);
    EXPECT_EQ(find(node_diagnosis(f), "ourKey")->title, "They can't decrypt your messages");

    // A licensed node: no key findings, even with PKI errors.
    auto lic = f;
    lic.node["user"]["isLicensed"] = true;
    lic.key_changed = true;
    out = node_diagnosis(lic);
    EXPECT_EQ(find(out, "theirKey"), nullptr);
    EXPECT_EQ(find(out, "ourKey"), nullptr);
    EXPECT_NE(find(out, "licensed"), nullptr);
    EXPECT_NE(find(out, "keyChanged"), nullptr);

    // What shows they have our key.
    f = facts(keyed);
    // One encrypted direct message from the node is enough evidence. Without any, a confirmed
    // delivery serves as well, provided it was sent with `pki`; the unencrypted one at the end
    // leaves the question open.
    f.pki_direct_count = 1;
    EXPECT_EQ(find(node_diagnosis(f), "ourKey")->title, "They have your key");
    f.pki_direct_count = 0;
    f.deliveries = {sent({event("confirmed")}, true)};
    EXPECT_EQ(find(node_diagnosis(f), "ourKey")->level, L::ok);
    f.deliveries = {sent({event("confirmed")}, false)};
    EXPECT_EQ(find(node_diagnosis(f), "ourKey")->title, "Not known whether they have your key");
}

TEST(NodeDiagnosis, Channels) {
    auto f = facts();
    f.channels = {{0, "channel 0"}, {1, "Team"}, {1, "Later"}};
    // Channel 1 has two names and the first one is used. Channel 5 has none and is shown by its
    // number. The text lists the channels in the order of these counts.
    f.channel_counts = {{1, 4}, {0, 2}, {5, 1}};
    EXPECT_EQ(find(node_diagnosis(f), "channels")->detail,
              "You've received their messages on Team (4), channel 0 (2), channel 5 (1).");
}

TEST(NodeDiagnosis, Tally) {
    using E = std::vector<delivery::DeliveryEvent>;
    // Expands pairs of a number and an event list into that many identical deliveries.
    auto records = [](std::vector<std::pair<int, E>> groups) {
        std::vector<delivery::DeliveryRecord> out;
        for (auto& [n, events] : groups)
            for (int i = 0; i < n; ++i) out.push_back(sent(events));
        return out;
    };
    struct Case {
        std::vector<delivery::DeliveryRecord> deliveries;
        L level;
        std::string detail;
    };
    // Two unconfirmed out of two is still info, while two out of three is a warning. In the third
    // case 2 confirmed, 2 failed and 1 handed make 5; failures are grouped by error code, or by
    // the kind's name where there is no code, as with "refused". Deliveries that were just handed
    // over raise the total without lowering the level.
    const Case cases[] = {
        {records({{2, {event("noConfirmation")}}}), L::info,
         "0 of 2 direct messages confirmed, 2 passed on but never confirmed."},
        {records({{1, {event("confirmed")}}, {2, {event("noConfirmation")}}}), L::warn,
         "1 of 3 direct messages confirmed, 2 passed on but never confirmed."},
        {records({{2, {event("confirmed")}},
                  {1, {event("error", "NO_ROUTE")}},
                  {1, {event("refused")}},
                  {1, {event("handed")}}}),
         L::info, "2 of 5 direct messages confirmed, 2 failed (NO_ROUTE ×1, refused ×1)."},
        {records({{2, {event("handed")}}}), L::ok, "0 of 2 direct messages confirmed."},
        {records({{3, {event("confirmed")}}}), L::ok, "3 of 3 direct messages confirmed."},
    };
    for (const auto& c : cases) {
        auto f = facts();
        f.deliveries = c.deliveries;
        const auto t_list = node_diagnosis(f);
        const auto* t = find(t_list, "tally");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->level, c.level) << c.detail;
        EXPECT_EQ(t->detail, c.detail);
        EXPECT_EQ(t->fix, std::nullopt);
    }
    auto none = facts();
    none.deliveries = {};
    EXPECT_EQ(find(node_diagnosis(none), "tally"), nullptr);
}

// When most messages go unconfirmed although the node is heard well, the tally adds that the link
// may work one way only and offers a connection test.
TEST(NodeDiagnosis, OneWayLink) {
    const auto poor = std::vector<delivery::DeliveryRecord>{sent({event("noConfirmation")}),
                                                            sent({event("noConfirmation")}),
                                                            sent({event("noConfirmation")})};
    struct Case {
        json node;
        std::int64_t age;
        bool one_way;
    };
    // All conditions must hold: heard directly, a signal above -5 dB, and less than an hour ago.
    // Each later row breaks one of them: -5.0 dB exactly, 3,600,000 ms exactly, one hop, and no
    // signal value.
    const Case cases[] = {
        {{{"hopsAway", 0}, {"snr", -4.0}}, 3'599'999, true},
        {{{"hopsAway", 0}, {"snr", -5.0}}, 0, false},
        {{{"hopsAway", 0}, {"snr", -4.0}}, 3'600'000, false},
        {{{"hopsAway", 1}, {"snr", 8.0}}, 0, false},
        {{{"hopsAway", 0}}, 0, false},
    };
    for (const auto& c : cases) {
        auto f = heard(c.node, c.age);
        f.deliveries = poor;
        const auto t_list = node_diagnosis(f);
        const auto* t = find(t_list, "tally");
        ASSERT_NE(t, nullptr);
        // `fix` is optional, and an empty one compares unequal to the text, so no separate check
        // for a value is needed.
        EXPECT_EQ(t->fix == "testConnection", c.one_way) << c.node << " " << c.age;
        EXPECT_EQ(t->detail.find("one way only") != std::string::npos, c.one_way);
        if (c.one_way) {
            EXPECT_EQ(t->fixLabel, "Test the connection");
        }
    }
    // A good signal in the radio's record doesn't count if the node was never heard.
    auto never = facts({{"hopsAway", 0}, {"snr", 3.0}});
    never.deliveries = poor;
    EXPECT_EQ(find(node_diagnosis(never), "tally")->fix, std::nullopt);
}

TEST(NodeDiagnosis, SettingsOfTheNode) {
    auto f = facts(
        {{"isFavorite", true}, {"user", {{"isUnmessagable", true}, {"role", "TAK_TRACKER"}}}});
    // Well past the 60 nodes at which a favourite is suggested, but this node already is one, so
    // the finding just confirms it.
    f.node_count = 200;
    auto out = node_diagnosis(f);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"heard", "theirKey", "ourKey", "favourite",
                                                  "unmessagable", "role"}));
    EXPECT_EQ(find(out, "favourite")->title, "Favourite");
    EXPECT_EQ(find(out, "role")->title, "It's a tak tracker radio");

    // The role's name goes into the title in lower case with spaces for underscores, except that
    // CLIENT_MUTE has wording of its own. An ordinary CLIENT gives no finding, nor does a role
    // that isn't a string, such as 6.
    const std::pair<json, const char*> roles[] = {
        {"SENSOR", "It's a sensor radio"},
        {"TRACKER", "It's a tracker radio"},
        {"LOST_AND_FOUND", "It's a lost and found radio"},
        {"CLIENT_MUTE", "It doesn't relay"},
        {"CLIENT", nullptr},
        {6, nullptr},
    };
    for (const auto& [role, title] : roles) {
        const auto r_list = node_diagnosis(facts({{"user", {{"role", role}}}}));
        const auto* r = find(r_list, "role");
        // A missing finding and a null expected title both become empty text, so one comparison
        // covers roles with and without a finding.
        EXPECT_EQ(r ? r->title.c_str() : "", std::string(title ? title : "")) << role;
    }
}

}  // namespace
}  // namespace vantrel::diagnostics
