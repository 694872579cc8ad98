// What the information options print from the radio's picture alone: --get with the values the
// JSON form leaves out, the node table, the links; and the route text of a traceroute.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_harness.h"
#include "cli/mesh_families.h"
#include "json/json_parse.h"
#include "sim/sim_settings.h"
#include "zozi/links.h"

namespace vantrel::cli {
namespace {

using testing::Harness;
using testing::kOwn;
using Lines = std::vector<std::string>;

// Checks texts made without asking the radio anything. traceroute_text is called directly on
// parsed JSON records; the other tests fill the session's picture by hand, run options through
// Harness and compare the lines. The node helper makes bare entries that each test fills in as it
// needs, and what stays unset shows how missing values are printed.
TEST(CliInfo, RouteTexts) {
    // Node numbers are decimal in the record and hex in the text: 195939070 is !0badcafe. A route
    // with one hop has two legs and so takes two SNR values: [-3.5,5] fills both, while [null]
    // leaves the first unknown and the second missing, and both print as ?.
    const struct {
        const char* record;
        std::string expected;
    } cases[] = {
        // A direct neighbour, no way back recorded.
        {R"({"from":195939070,"to":2748498334,"towards":[],"snrTowards":[6.25],"back":[],"snrBack":[]})",
         "Route traced towards destination:\n!0badcafe --> !a3d2c19e (6.25dB)"},
        // One hop each way, unknown and missing SNR values.
        {R"({"from":195939070,"to":2748498334,"towards":[42],"snrTowards":[null],
             "back":[43],"snrBack":[-3.5,5]})",
         "Route traced towards destination:\n!0badcafe --> !0000002a (?dB) --> !a3d2c19e (?dB)"
         "\nRoute traced back to us:\n!a3d2c19e --> !0000002b (-3.5dB) --> !0badcafe (5dB)"},
        // An empty way back with one SNR value: the traced node straight to us.
        {R"({"from":195939070,"to":2748498334,"towards":[],"snrTowards":[1],"back":[],"snrBack":[4]})",
         "Route traced towards destination:\n!0badcafe --> !a3d2c19e (1dB)"
         "\nRoute traced back to us:\n!a3d2c19e --> !0badcafe (4dB)"},
        // Nothing readable: zero ids and unknown values.
        {R"({"to":"x","towards":"y"})",
         "Route traced towards destination:\n!00000000 --> !00000000 (?dB)"},
    };
    for (const auto& c : cases) {
        auto record = json::parse_json(c.record);
        ASSERT_TRUE(record.ok()) << c.record;
        EXPECT_EQ(traceroute_text(*record), c.expected) << c.record;
    }
}

// Sets just the number and the time last heard. User, SNR, hops and battery stay unset, which the
// table shows as blanks.
proto::NodeInfo node(std::uint32_t num, std::uint32_t last_heard) {
    proto::NodeInfo n;
    n.num = num;
    n.last_heard = last_heard;
    return n;
}

TEST(CliInfo, NodeTableMostRecentlyHeardFirst) {
    Harness h;
    auto& nodes = h.session->picture.nodes;
    // With no nodes the header is still printed, and --show-fields id doesn't narrow the columns.
    EXPECT_EQ(h.run({"--nodes", "--show-fields", "id"}),
              Lines{"did ID         User                   AKA       SNR  Hops  Battery"});

    auto own = node(kOwn, 0);  // never heard: last
    own.user.emplace().long_name = "Sim Radio";
    own.user->short_name = "SIMR";
    // 101 prints as Powered, while the 100 of the next node prints as 100%.
    own.device_metrics.emplace().battery_level = 101;
    auto far = node(0x2a, 1700000000);
    // Wider than the User column: the name isn't cut but pushes the columns after it to the right.
    far.user.emplace().long_name = "A long name of thirty letters";
    far.user->short_name = "LONG";
    // Printed with one decimal. -7.25 is exact in binary and lies halfway, so it rounds to the
    // even digit, -7.2.
    far.snr = -7.25f;
    far.hops_away = 2;
    far.device_metrics.emplace().battery_level = 100;
    auto bare = node(0x2b, 1700000000);  // same time as !0000002a: ascending number
    auto near = node(0x10, 1700000500);
    near.user.emplace().long_name = "N\u00e4he";
    near.snr = 6.0f;
    // Zero hops is a known value and prints as 0, unlike the own node's unset hops, which stay
    // blank.
    near.hops_away = 0;
    // The order of insertion doesn't matter: near was heard last and leads, the two nodes with
    // equal times follow by number, and the own node with time 0 ends the table.
    for (auto n : {own, far, bare, near}) nodes[n.num] = n;
    EXPECT_EQ(h.run({"--nodes"}),
              (Lines{"did ID         User                   AKA       SNR  Hops  Battery",
                     "did !00000010  N\u00e4he                             6.0     0         ",
                     "did !0000002a  A long name of thirty letters LONG     -7.2     2     100%",
                     "did !0000002b                                                     ",
                     "did !0badcafe  Sim Radio              SIMR                 Powered"}));

    // Names from the mesh reach the table escaped: no escape sequence, no second line.
    nodes.clear();
    auto evil = node(0x2c, 1);
    evil.user.emplace().long_name = "Evil \x1b]0;pwned\x07\x1b[2J";
    // A line break would split the row and U+202E would turn the text direction, so both must come
    // out as visible escapes, the latter as its three UTF-8 bytes.
    evil.user->short_name = "\n\u202E";
    nodes[evil.num] = evil;
    EXPECT_EQ(h.run({"--nodes"}),
              (Lines{"did ID         User                   AKA       SNR  Hops  Battery",
                     "did !0000002c  Evil \\x1b]0;pwned\\x07\\x1b[2J \\n\\xe2\\x80\\xae"
                     "                      "}));
}

TEST(CliInfo, GetShowsTheJsonFormOrTheDefault) {
    Harness h;
    auto sim = sim::default_settings(3, {"", "Team"});
    for (auto& [type, section] : sim.config) h.session->picture.config.push_back(section);
    for (auto& [type, section] : sim.module_config)
        h.session->picture.module_config.push_back(section);
    // Index 6 here and index 0 below rely on the order of the simulated settings. If that order
    // changes, std::get throws instead of changing the wrong section.
    auto& bluetooth =
        std::get<proto::Config::bluetooth>(h.session->picture.config[6].payload_variant);
    bluetooth.enabled = true;
    std::get<proto::ModuleConfig::mqtt>(h.session->picture.module_config[0].payload_variant)
        .address = "mqtt.example";
    // A field present in the JSON form prints as JSON does, so a set flag reads true. A field the
    // form leaves out prints its default: False with a capital, 0 for a number and for an empty
    // list, nothing for a string. A whole section of defaults prints {}.
    EXPECT_EQ(h.run({"--get", "lora.region",          "--get", "lora.modem_preset",
                     "--get", "bluetooth.enabled",    "--get", "display.heading_bold",
                     "--get", "lora.ignore_incoming", "--get", "lora.override_frequency",
                     "--get", "mqtt.address",         "--get", "mqtt.root",
                     "--get", "network.ntp_server",   "--get", "telemetry"}),
              (Lines{"did lora.region: EU_868", "did lora.modem_preset: LONG_FAST",
                     "did bluetooth.enabled: true", "did display.heading_bold: False",
                     "did lora.ignore_incoming: 0", "did lora.override_frequency: 0",
                     "did mqtt.address: mqtt.example",
                     "did mqtt.root: ", "did network.ntp_server: ", "did telemetry: {}"}));
    // A section prints as compact JSON without its default fields. The unknown field then ends the
    // call, so the third --get prints nothing although it is valid.
    EXPECT_EQ(h.run({"--get", "lora", "--get", "lora.nosuchfield", "--get", "lora.region"}),
              (Lines{"did lora: {\"hopLimit\":3,\"region\":\"EU_868\",\"txEnabled\":true,"
                     "\"txPower\":27,\"usePreset\":true}",
                     "error: lora.nosuchfield isn't a setting"}));
    // An unknown name without a dot gives an empty object, whereas an unknown field in a known
    // section is an error.
    EXPECT_EQ(h.run({"--get", "nosuch"}), Lines{"did nosuch: {}"});
}

TEST(CliInfo, ChannelAndContactLinks) {
    Harness h;
    proto::Channel primary;
    // Role 1 marks the channel that --qr alone puts in its link; the one with role 2 joins it
    // under --qr-all.
    primary.role = 1;
    primary.settings.emplace().name = "Main";
    proto::Channel team;
    team.index = 1;
    team.role = 2;
    team.settings.emplace().name = "Team";
    h.session->picture.channels = {primary, team};
    auto friend_node = node(0x2a, 5);
    friend_node.user.emplace().long_name = "Friend";
    h.session->picture.nodes[0x2a] = friend_node;
    h.session->picture.nodes[0x2b] = node(0x2b, 5);

    // Four options give two lines: --qr-all takes the place of --qr, and --contact-verified only
    // alters the contact link. The 42 is decimal for node 0x2a.
    const auto got = h.run({"--qr", "--qr-all", "--contact-qr", "42", "--contact-verified"});
    ASSERT_EQ(got.size(), 2u);
    const std::string all_prefix = "did All channel URL: ";
    ASSERT_TRUE(got[0].starts_with(all_prefix)) << got[0];
    // The link is decoded again and its channels counted, so the test doesn't depend on the exact
    // encoded text.
    auto link = backup::decode_channel_link(got[0].substr(all_prefix.size()));
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->settings.size(), 2u);
    proto::SharedContact contact;
    contact.node_num = 0x2a;
    contact.user = friend_node.user;
    // Expected because of --contact-verified; without this flag the two links would differ.
    contact.manually_verified = true;
    EXPECT_EQ(got[1], "did Contact URL: " + zozi::contact_link(contact));
    const auto primary_only = h.run({"--qr"});
    ASSERT_EQ(primary_only.size(), 1u);
    EXPECT_TRUE(primary_only[0].starts_with("did Primary channel URL: https://meshtastic.org/e/#"));

    // ^all reads as the broadcast number, which isn't in the picture. !0000002b is there but has
    // no user to share, and gets the same text; a word that is no node reference fails earlier
    // with another.
    EXPECT_EQ(h.run({"--contact-qr", "^all"}), Lines{"error: Unknown node !ffffffff"});
    EXPECT_EQ(h.run({"--contact-qr", "!0000002b"}), Lines{"error: Unknown node !0000002b"});
    EXPECT_EQ(h.run({"--contact-qr", "somebody"}),
              Lines{"error: somebody isn't a node ID (like !a3f2c19e)"});
    // Without --contact-qr these two have nothing to alter: they print nothing and don't fail.
    EXPECT_EQ(h.run({"--contact-verified", "--contact-ignore"}), Lines{});
}

}  // namespace
}  // namespace vantrel::cli
