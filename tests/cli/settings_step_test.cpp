// The configuration step's change list: what each settings option adds, in the step's order,
// against a radio whose settings are the simulated radio's defaults; and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/device_profile.h"
#include "cli/schema.h"
#include "cli/settings_step.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "sim/sim_settings.h"
#include "util/int_text.h"

namespace vantrel::cli {
namespace {

// The own number, the my_info record and the key in the node table in radio_state() are all built
// from this one value, so they must stay equal for the own position to be found under the own
// number.
constexpr std::uint32_t kOwnNode = 0x0BADCAFE;

// The simulated radio's defaults, channels "" (primary) and "Team", the LoRa section ignoring
// node 5, the position fields ALTITUDE and SPEED, and an own position of 10, -5, 35 m.
CliState radio_state() {
    // The two names fill slots 0 and 1, and later expectations lean on that: the first added
    // channel lands in slot 2 and the next in slot 3. Adding a name here shifts those numbers.
    auto sim = sim::default_settings(3, {"", "Team"});
    // The reference matters, since the edit below has to reach the section inside sim before it is
    // copied out. std::get throws if the section stored under 5 holds another type, so a changed
    // numbering stops the test at once.
    auto& lora = std::get<proto::Config::lora>(sim.config[5].payload_variant);
    // The starting value for the list-field cases. Setting 7, 5 and 9 must give [5,7,9], which
    // shows that the 5 already here is kept and not added twice.
    lora.ignore_incoming = {5};
    // 513 is 512 + 1, the bits for SPEED and ALTITUDE. A bare --pos-fields reports those two,
    // while the case naming ALTITUDE and DOP expects 1 + 8 = 9, so the named flags replace this
    // value instead of being added to it.
    std::get<proto::Config::position>(sim.config[1].payload_variant).position_flags = 513;
    CliState state;
    state.own_num = kOwnNode;
    // The step works on plain lists of sections, so the type keys are dropped here. The edits
    // above must come before this copy or they would be lost.
    for (auto& [type, section] : sim.config) state.current.config.push_back(section);
    for (auto& [type, section] : sim.module_config) state.current.module_config.push_back(section);
    state.current.channels = sim.channels;
    state.picture.my_info.emplace().my_node_num = kOwnNode;
    auto& own = state.picture.nodes[kOwnNode];
    own.num = kOwnNode;
    auto& position = own.position.emplace();
    // Coordinates are whole numbers of 1e-7 degrees: 100000000 is 10.0 and -50000000 is -5.0, the
    // values expected when only one of latitude, longitude or altitude is given.
    position.latitude_i = 100000000;
    position.longitude_i = -50000000;
    position.altitude = 35;
    return state;
}

// A JSON list in any key order, rendered with the keys sorted (as the expected lists are).
std::string list(std::string_view text) {
    // Parsing and writing again removes differences in spacing and key order, but the order of
    // array elements stays, so comparing two results still checks the order of the changes. Text
    // that doesn't parse records a failure and gives an empty string, and the test goes on.
    auto parsed = json::parse_json(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? json::json_to_text(*parsed) : std::string();
}

// What one run of the step produced. Both members can be filled at once, because lines printed
// before a refusal are kept beside the error text.
struct Outcome {
    std::string changes;  // compact JSON of the change list, or "error: " and the text
    std::vector<std::string> lines;
};

// Runs the real argument parser and then the step. The state is taken by value and the default is
// built anew for each call, so no case sees the edits of another.
Outcome collect(std::vector<std::string> words, CliState state = radio_state()) {
    Outcome out;
    CliContext context;
    // The sink must be in place before the step runs. It stores each line as the level word, a
    // space and the text, which is why expected lines begin with "did" or "warn".
    context.sink = [&](CliLine l) {
        out.lines.push_back(std::string(cli_level_text(l.level)) + " " + l.text);
    };
    // The words of each case must be ones the parser accepts; the refusals tested here come from
    // the step. The check is EXPECT because ASSERT can't be used in a function that returns a
    // value.
    auto options = parse_cli_args(words);
    // Options are looked up with underscores although they are typed with dashes. The value must
    // be a plain number here, but its range isn't checked, so 9 gets through and the step itself
    // answers "There's no channel 9".
    EXPECT_TRUE(options.ok()) << options.message();
    // What the executor settles before the step (its own tests cover the reading).
    if (const auto index = options->value("ch_index")) state.ch_index = *parse_u32(*index);
    auto collected = collect_setting_changes(context, *options, state);
    if (!collected) {
        out.changes = "error: " + collected.message();
        return out;
    }
    std::string text;
    json::JsonWriter w(text);
    w.begin_array();
    // Changes are written in the order the step returned them, which the expected lists then pin
    // down.
    for (const auto& change : *collected) changes::write_change_json(w, change);
    w.end_array();
    out.changes = list(text);
    return out;
}

// Builds the list of choices from the schema, so the expected error follows when a LoRa field is
// added. The separator is left out before the first name.
std::string lora_choices() {
    std::string out;
    for (const auto& name : section_field_names("lora")) out += (out.empty() ? "" : ", ") + name;
    return out;
}

using Words = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Each row is one command line against a fresh radio. Rows with several options often give them in
// another order than the result, to show that the step's order decides: --set-ham B before
// --set-owner A still ends with the name B. Both spellings hopLimit and hop_limit reach one field,
// so 4 and then 6 leave a single change with 6. An altitude of 1e12 is clamped to 2147483647, and
// -12.9 is cut toward zero to -12.
TEST(CliSettingsStep, ChangeListsOfTheSettingsOptions) {
    // The settings slot 1 already has, as a piece of JSON without its outer braces. The
    // --ch-disable row splices it in to show that disabling changes the role and keeps the name
    // and key, whereas --ch-del leaves the settings empty.
    const std::string team = R"("settings":{"name":"Team","psk":"QUFBQUFBQUFBQUFBQUFBQQ=="})";
    const struct {
        Words words;
        std::string expected;  // a JSON list, or "error: ..."
        Lines lines = {};
    } cases[] = {
        // --set: configuration before modules, then by section and field; the last value wins.
        {{"--set", "lora.region", "US", "--set", "lora.hop_limit", "5"},
         R"([{"kind":"config","section":"lora","field":"hop_limit","value":5},
             {"kind":"config","section":"lora","field":"region","value":"US"}])"},
        {{"--set", "mqtt.enabled", "true", "--set", "lora.hopLimit", "4", "--set", "lora.hop_limit",
          "6"},
         R"([{"kind":"config","section":"lora","field":"hop_limit","value":6},
             {"kind":"module","section":"mqtt","field":"enabled","value":true}])"},
        // A list field adds distinct values to the current ones; 0 clears it.
        {{"--set", "lora.ignore_incoming", "7", "--set", "lora.ignore_incoming", "5", "--set",
          "lora.ignore_incoming", "9"},
         R"([{"kind":"config","section":"lora","field":"ignore_incoming","value":[5,7,9]}])"},
        {{"--set", "lora.ignore_incoming", "0"},
         R"([{"kind":"config","section":"lora","field":"ignore_incoming","value":[]}])"},
        // A nested path carries the whole top-level field.
        {{"--set", "mqtt.map_report_settings.publish_interval_secs", "60"},
         R"([{"kind":"module","section":"mqtt","field":"map_report_settings",
              "value":{"publishIntervalSecs":60}}])"},
        {{"--set", "network.wifi_psk", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
         R"([{"kind":"config","section":"network","field":"wifi_psk",
              "value":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}])"},
        {{"--set", "network.wifi_psk", "1234567"},
         "error: network.wifi_psk must be 8 or more characters"},
        {{"--set", "network.wifi_psk", ""}, "error: network.wifi_psk must be 8 or more characters"},
        {{"--set", "nosuch.x", "1"},
         "error: nosuch.x isn't a setting (sections are like lora, device, mqtt, telemetry)"},
        {{"--set", "lora.nosuch.deeper", "1"},
         "error: lora does not have an attribute nosuch.deeper. Choices are: " + lora_choices()},
        // Position: unset parts keep the own position; the altitude is cut and clamped.
        {{"--setlat", "52.5"}, R"([{"kind":"fixedPosition","lat":52.5,"lon":-5.0,"alt":35}])"},
        {{"--setlon", "13.25", "--setalt", "1e12"},
         R"([{"kind":"fixedPosition","lat":10.0,"lon":13.25,"alt":2147483647}])"},
        {{"--setalt", "-12.9"}, R"([{"kind":"fixedPosition","lat":10.0,"lon":-5.0,"alt":-12}])"},
        {{"--remove-position", "--setlat", "5"}, R"([{"kind":"removeFixedPosition"}])"},
        {{"--setlat", "north"}, "error: --setlat needs a number"},
        // Owner, texts, position fields and the licensed mode, in the step's order.
        {{"--set-ham", "B", "--set-owner", "A", "--set-ringtone", "x:d=4", "--set-canned-message",
          "Hi|Bye"},
         R"([{"kind":"owner","field":"long_name","value":"A"},
             {"kind":"cannedMessages","value":"Hi|Bye"},
             {"kind":"ringtone","value":"x:d=4"},
             {"kind":"owner","field":"long_name","value":"B"},
             {"kind":"owner","field":"is_licensed","value":true}])",
         {"warn Licensed (ham) mode turns encryption OFF for everything this radio sends."}},
        {{"--set-owner-short", "AB", "--pos-fields", "ALTITUDE", "DOP"},
         R"([{"kind":"owner","field":"short_name","value":"AB"},
             {"kind":"config","section":"position","field":"position_flags","value":9}])"},
        {{"--pos-fields"}, "[]", {"did Position fields: ALTITUDE SPEED"}},
        {{"--pos-fields", "altitude"},
         "error: position.position_flags has no flag called altitude. Choices: UNSET, ALTITUDE, "
         "ALTITUDE_MSL, GEOIDAL_SEPARATION, DOP, HVDOP, SATINVIEW, SEQ_NO, TIMESTAMP, HEADING, "
         "SPEED"},
        // Channels: only slots that differ become changes.
        {{"--ch-index", "1", "--ch-set", "name", "Other", "--ch-set", "uplink_enabled", "true"},
         R"([{"kind":"channel","channel":{"index":1,"role":"SECONDARY","settings":
              {"name":"Other","psk":"QUFBQUFBQUFBQUFBQUFBQQ==","uplinkEnabled":true}}}])"},
        {{"--ch-index", "1", "--ch-set", "name", "Team"}, "[]"},
        {{"--ch-index", "0", "--ch-set", "psk", "none", "--ch-set",
          "module_settings.position_precision", "13"},
         R"([{"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":
              {"psk":"AA==","moduleSettings":{"positionPrecision":13}}}}])"},
        {{"--ch-index", "3", "--ch-disable", "--ch-set", "name", "x"},
         R"([{"kind":"channel","channel":{"index":3,"role":"SECONDARY","settings":{"name":"x"}}}])",
         {"warn --ch-enable and --ch-disable can leave gaps in the channel list; prefer --ch-add "
          "and --ch-del."}},
        {{"--ch-index", "1", "--ch-disable"},
         R"([{"kind":"channel","channel":{"index":1,"role":"DISABLED",)" + team + "}}]",
         {"warn --ch-enable and --ch-disable can leave gaps in the channel list; prefer --ch-add "
          "and --ch-del."}},
        {{"--ch-index", "0", "--ch-enable"},
         "error: Cannot enable/disable PRIMARY channel.",
         {"warn --ch-enable and --ch-disable can leave gaps in the channel list; prefer --ch-add "
          "and --ch-del."}},
        {{"--ch-index", "9", "--ch-set", "name", "x"}, "error: There's no channel 9"},
        {{"--ch-set", "name", "x"}, "error: Need to specify '--ch-index'."},
        {{"--ch-index", "1", "--ch-set", "colour", "x"},
         "error: ChannelSettings does not have an attribute colour. Choices are: name, psk, "
         "uplink_enabled, downlink_enabled, module_settings.position_precision, "
         "module_settings.is_muted"},
        {{"--ch-index", "1", "--ch-del"},
         R"([{"kind":"channel","channel":{"index":1,"role":"DISABLED","settings":{}}}])"},
        {{"--ch-del"}, "error: Need to specify '--ch-index' for '--ch-del'."},
        {{"--ch-index", "0", "--ch-del"}, "error: Cannot delete primary channel."},
        {{"--ch-index", "8", "--ch-del"}, "error: There's no channel 8"},
        {{"--ch-shortfast", "--ch-longfast"},
         R"([{"kind":"config","section":"lora","field":"modem_preset","value":"LONG_FAST"},
             {"kind":"config","section":"lora","field":"modem_preset","value":"SHORT_FAST"}])"},
        {{"--ch-index", "1", "--ch-longfast"},
         "error: Cannot set modem preset for non-primary channel"},
        {{"--ch-index", "1", "--ch-add", "x"},
         "error: '--ch-add' and '--ch-index' are incompatible. Channel not added."},
        {{"--ch-add", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x"},
         "error: Channel name must be shorter. Channel not added."},
        {{"--ch-add", "Team"},
         "error: This node already has a 'Team' channel. No changes were made."},
    };
    for (const auto& c : cases) {
        const Outcome got = collect(c.words);
        // Error texts aren't JSON and are compared exactly as written; passing them through list()
        // would fail the row.
        const std::string expected =
            c.expected.starts_with("error: ") ? c.expected : list(c.expected);
        EXPECT_EQ(got.changes, expected) << c.words.front() << " " << c.words.back();
        EXPECT_EQ(got.lines, c.lines) << c.words.front();
    }
}

// Both spellings of the option are covered, one in each loop, and both must lead to the one field
// is_unmessagable.
TEST(CliSettingsStep, UnmessageableReadsOnlyTrueAndOneAsTrue) {
    // Besides the two forms in the test's name, "yes" and "t" count as true, and upper case is
    // accepted.
    for (const char* text : {"TRUE", "1", "yes", "t"})
        EXPECT_EQ(collect({"--set-is-unmessageable", text}).changes,
                  list(R"([{"kind":"owner","field":"is_unmessagable","value":true}])"))
            << text;
    // The text is matched, not read as a number: "1.0" and "0x01" are false although both equal
    // one. Unknown words and an empty value give false too, not an error.
    for (const char* text : {"2", "1.0", "on", "0x01", "", "no"})
        EXPECT_EQ(collect({"--set-is-unmessagable", text}).changes,
                  list(R"([{"kind":"owner","field":"is_unmessagable","value":false}])"))
            << text;
}

// --ch-add takes the first free slot with a fresh key and moves the channel index to it, so a
// later --ch-set edits the new channel; with every slot in use nothing is added.
TEST(CliSettingsStep, AddedChannelsTakeTheFirstFreeSlot) {
    // Ten two-byte characters make a name of 20 bytes, which is accepted; the table above has the
    // same name with one x more, which is refused.
    const Outcome added =
        collect({"--ch-add", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                 "--ch-set", "uplink_enabled", "true"});
    EXPECT_EQ(added.lines, Lines{"did Setting newly-added channel's 2 as '--ch-index' for further "
                                 "modifications"});
    // The new key differs from run to run, so the whole text can't be compared with a fixed list.
    // The change is parsed and its parts are checked one by one.
    auto parsed = json::parse_json(added.changes);
    ASSERT_TRUE(parsed.ok()) << added.changes;
    // One change, not two: the --ch-set edit is folded into the added channel. This has to be an
    // ASSERT, as the next line indexes the first element.
    ASSERT_EQ(parsed->size(), 1u) << added.changes;
    const Json& slot = (*parsed)[0]["channel"];
    EXPECT_EQ(slot["index"], 2);
    EXPECT_EQ(slot["role"], "SECONDARY");
    EXPECT_EQ(slot["settings"]["uplinkEnabled"], true);
    // Base64 turns each started group of 3 bytes into 4 characters, so 32 bytes make 11 groups and
    // 44 characters, padding included.
    EXPECT_EQ(slot["settings"]["psk"].get<std::string>().size(), 44u);  // 32 bytes
    // Both runs start from equal radios and use the same words, so only a newly made key can make
    // the results differ.
    EXPECT_NE(collect({"--ch-add", "x"}).changes, collect({"--ch-add", "x"}).changes);

    CliState full = radio_state();
    // Gives slot 0 the primary role (1) and the others the secondary role (2). The names of the
    // unused slots aren't touched, so it is the role that marks a slot as taken.
    for (auto& channel : full.current.channels) channel.role = channel.index == 0 ? 1 : 2;
    EXPECT_EQ(collect({"--ch-add", "x"}, full).changes, "error: No free channels were found");
}

// Channel links: --ch-set-url replaces every slot (and the LoRa section); --ch-add-url adds the
// new names to free slots and says which it ignored.
TEST(CliSettingsStep, ChannelLinksReplaceOrAddChannels) {
    // Neither channel gets a key. The link's "Team" therefore differs from the radio's "Team",
    // which has one, and slot 1 shows up as a change when the link replaces the channels.
    proto::Channel primary, other;
    primary.index = 0;
    primary.role = 1;
    primary.settings.emplace().name = "Main";
    other.index = 1;
    other.role = 2;
    other.settings.emplace().name = "Team";
    proto::Config::LoRaConfig lora;
    lora.region = 1;  // US
    // The link is encoded now, while the second channel is still called "Team". Renaming it below
    // doesn't alter this string, which the last --ch-add-url check relies on.
    const std::string link = backup::encode_channel_link(std::vector{primary, other}, lora, true);
    const Outcome replaced = collect({"--ch-set-url", link});
    // The LoRa part comes first and as one whole section, not field by field. Slots after 1 don't
    // appear, since only the two channels from the link lead to channel changes here.
    EXPECT_EQ(replaced.changes,
              list(R"([{"kind":"configSection","section":"lora","value":{"region":"US"}},
                       {"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":{"name":"Main"}}},
                       {"kind":"channel","channel":{"index":1,"role":"SECONDARY","settings":{"name":"Team"}}}])"));

    other.settings->name = "Far";
    const std::string add =
        backup::encode_channel_link(std::vector{primary, other}, std::nullopt, true);
    // The radio knows neither "Main" nor "Far", so they go to the free slots 2 and 3. "Main" is
    // primary in the link but is added as SECONDARY, leaving the radio's own primary channel
    // alone.
    const Outcome added = collect({"--ch-add-url", add});
    EXPECT_EQ(
        added.changes,
        list(
            R"([{"kind":"channel","channel":{"index":2,"role":"SECONDARY","settings":{"name":"Main"}}},
                       {"kind":"channel","channel":{"index":3,"role":"SECONDARY","settings":{"name":"Far"}}}])"));
    // This link also carries a LoRa section, yet the expected list has only a channel: adding
    // channels doesn't change the radio settings.
    const Outcome ignored = collect({"--ch-add-url", link});
    EXPECT_EQ(
        ignored.changes,
        list(
            R"([{"kind":"channel","channel":{"index":2,"role":"SECONDARY","settings":{"name":"Main"}}}])"));
    // "Team" is skipped because of its name alone, even though its settings in the link differ
    // from those on the radio.
    EXPECT_EQ(ignored.lines, Lines{"did Ignoring existing or empty channel \"Team\" from add URL"});
    // A link with nothing after the # is refused, so it can't end up as a change list that clears
    // the channels.
    EXPECT_EQ(collect({"--ch-set-url", "https://meshtastic.org/e/#"}).changes,
              "error: The channel link has no channels in it");
}

}  // namespace
}  // namespace vantrel::cli
