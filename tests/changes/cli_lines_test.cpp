/*
 * Turns change sets given as JSON into command lines and compares them with the exact lines
 * expected. Each golden case goes through parse_json and change_set_from_json into
 * changes_to_cli_lines, together with what is known of the radio and an optional destination. The
 * known settings decide whether a channel is added, edited, deleted or left alone, and they supply
 * the owner's name for the licensed switch. The other tests check when keys are masked and how
 * field names become snake case.
 */
#include "changes/cli_lines.h"

#include <gtest/gtest.h>

#include "json/json_parse.h"

namespace vantrel::changes {
namespace {

// The radio the changes are compared with: a primary "Main" (default key, uplink on) and a
// secondary "Ops" with a position precision; the owner's long name holds an apostrophe.
RadioSettings known_radio() {
    RadioSettings s;
    proto::Channel main;
    main.index = 0;
    main.role = 1;
    // The settings need a value before the lines below can write through the arrow; the same goes
    // for the second channel and the owner.
    main.settings = proto::ChannelSettings{};
    main.settings->name = "Main";
    // Cases that should leave this key alone send it as the base64 text `AQ==`. If these bytes
    // change, those cases will start to print a psk option.
    main.settings->psk = {1};
    main.settings->uplink_enabled = true;
    proto::Channel ops;
    ops.index = 1;
    ops.role = 2;
    ops.settings = proto::ChannelSettings{};
    ops.settings->name = "Ops";
    ops.settings->psk = {1, 2, 3, 4};
    // The precision is compared by its JSON form, not just its amount: a change with 13 prints
    // nothing, while one with 13.0 prints `position_precision 13.0`.
    ops.settings->module_settings = proto::ModuleSettings{13, false};
    s.channels = {main, ops};
    s.owner = proto::User{};
    // The licensed switch repeats this name, behind `--set-ham` when it is turned on and behind
    // `--set-owner` when it is turned off.
    s.owner->long_name = "Ann's radio";
    return s;
}

// The end of the notes for fields that get no option. A note starts with `#`, so a shell that is
// handed the whole output skips it as a comment.
const std::string kNoSet = ": can't be set with --set; use --configure with a YAML file";

// The expected lines come in three groups: one line that gathers all the `--set` words, then the
// other commands in the order of their changes, then the notes. So an owner change listed first
// still comes after the `--set` line, and a note comes last even when its change was in the
// middle.
TEST(CliLines, GoldenChangeSets) {
    // One row holds the changes, what they are compared with and the complete output. Empty
    // `lines` mean that nothing at all may be printed.
    struct Case {
        std::string name;
        // The reader passes values on as they are, so odd ones reach the line builder. A null
        // becomes 0. A list is cleared with 0 before its elements are set one by one, so `[5,7]`
        // gives 0, 5, 7 and `[]` gives 0 alone. A section value that isn't a map, such as `[1]`,
        // gives nothing.
        std::string changes;
        // Matters most for channels. The same change to channel 0 prints nothing when the radio is
        // known to match it, but `--ch-add` and then the options when nothing is known.
        bool known;  // against known_radio(), else against nothing known
        // When set, it goes into each command as `!` and eight hex digits, with the leading zero
        // kept: 0x0a1b2c3d becomes `!0a1b2c3d`. Notes carry no destination.
        std::optional<std::uint32_t> dest;
        // Each string is one line of output, so a value must stay a single shell word. Plain words
        // are left bare, and spaces or shell signs bring single quotes. An apostrophe closes the
        // quotes, is escaped and opens them again. A newline or a NUL needs the `$'...'` form,
        // where it is written as `\n` or `\x00`.
        std::vector<std::string> lines;
    };
    // A known channel gets options only for what differs, and a setting the change leaves out is
    // cleared: renaming `Main` to `Home` without `uplinkEnabled` also prints `uplink_enabled 0`. A
    // different role alone prints nothing, except DISABLED, which deletes a known channel and is
    // ignored for an unknown one. An index that isn't an integer counts as 0, so `"1"` and 1.0
    // both mean channel 0, while -3 stays -3. A channel given as `[1]` has neither index nor role
    // and ends as the deletion of channel 0.
    const std::vector<Case> cases = {
        {"empty", "[]", true, {}, {}},
        {"nothing to write",
         R"([{"kind":"owner","field":"longName","value":5},
             {"kind":"configSection","section":"lora","value":[1]},
             {"kind":"channel","channel":{"index":5,"role":"DISABLED"}}])",
         true,
         {},
         {}},
        {"set words first, in change order",
         R"([{"kind":"owner","field":"longName","value":"Base Camp"},
             {"kind":"config","section":"lora","field":"region","value":"EU_868"},
             {"kind":"config","section":"lora","field":"hopLimit","value":null}])",
         true,
         {},
         {"meshtastic --set lora.region EU_868 --set lora.hop_limit 0",
          "meshtastic --set-owner 'Base Camp'"}},
        {"every section kind and value kind",
         R"([{"kind":"configSection","section":"device","value":{"role":"ROUTER","nodeInfoBroadcastSecs":900}},
             {"kind":"config","section":"power","field":"adcMultiplierOverride","value":2.5},
             {"kind":"config","section":"position","field":"gpsUpdateInterval","value":13.0},
             {"kind":"config","section":"deviceUi","field":"screenBrightness","value":-1},
             {"kind":"module","section":"externalNotification","field":"enabled","value":true},
             {"kind":"moduleSection","section":"mqtt","value":{"address":"mqtt.example.org","username":"it's me","mapReportSettings":{"a":1}}},
             {"kind":"module","section":"cannedMessage","field":"allowInputSource","value":"rotEnc1"}])",
         true,
         {},
         {"meshtastic --set device.node_info_broadcast_secs 900 --set device.role ROUTER"
          " --set power.adc_multiplier_override 2.5 --set position.gps_update_interval 13.0"
          " --set device_ui.screen_brightness -1 --set external_notification.enabled true"
          " --set mqtt.address mqtt.example.org --set mqtt.username 'it'\\''s me'"
          " --set canned_message.allow_input_source rotEnc1"}},
        {"lists clear first",
         R"([{"kind":"config","section":"lora","field":"ignoreIncoming","value":[]},
             {"kind":"config","section":"lora","field":"ignoreIncoming","value":[5,7]},
             {"kind":"config","section":"network","field":"ntpServers","value":["a b",{"x":1}]}])",
         true,
         {},
         {"meshtastic --set lora.ignore_incoming 0 --set lora.ignore_incoming 0"
          " --set lora.ignore_incoming 5 --set lora.ignore_incoming 7 --set network.ntp_servers 0"
          " --set network.ntp_servers 'a b' --set network.ntp_servers '{\"x\":1}'"}},
        {"fields --set can't carry",
         R"([{"kind":"module","section":"remoteHardware","field":"availablePins","value":[1]},
             {"kind":"moduleSection","section":"remoteHardware","value":{"availablePins":[1],"enabled":true}},
             {"kind":"config","section":"network","field":"ipv4Config","value":{"ip":1}},
             {"kind":"module","section":"zozi","field":"broadcast_targets","value":1}])",
         true,
         {},
         {"meshtastic --set remote_hardware.enabled true",
          "# remote_hardware.available_pins" + kNoSet, "# network.ipv4_config" + kNoSet,
          "# zozi.broadcast_targets" + kNoSet}},
        {"keys: public ones written, private ones masked",
         R"([{"kind":"config","section":"security","field":"privateKey","value":"c2VjcmV0IGtleQ=="},
             {"kind":"config","section":"security","field":"publicKey","value":"cHVibGlj"},
             {"kind":"config","section":"security","field":"adminKey","value":["AAEC","a b"]},
             {"kind":"configSection","section":"security","value":{"private_key":"c2VjcmV0","isManaged":false}},
             {"kind":"config","section":"security","field":"privateKey","value":""}])",
         true,
         {},
         {"meshtastic --set security.private_key 'base64:<hidden>' --set security.public_key "
          "base64:cHVibGlj"
          " --set security.admin_key 0 --set security.admin_key base64:AAEC"
          " --set security.admin_key 'base64:a b' --set security.is_managed false"
          " --set security.private_key 'base64:<hidden>' --set security.private_key base64:"}},
        {"owner options",
         R"([{"kind":"owner","field":"shortName","value":"it's"},
             {"kind":"owner","field":"is_licensed","value":true},
             {"kind":"owner","field":"isLicensed","value":false},
             {"kind":"owner","field":"isUnmessagable","value":true},
             {"kind":"owner","field":"isLicensed","value":"yes"},
             {"kind":"owner","field":"hwModel","value":"RAK4631"}])",
         true,
         {},
         {"meshtastic --set-owner-short 'it'\\''s'", "meshtastic --set-ham 'Ann'\\''s radio'",
          "meshtastic --set-owner 'Ann'\\''s radio'", "meshtastic --set-is-unmessageable true"}},
        {"licensed switch without a known owner",
         R"([{"kind":"owner","field":"isLicensed","value":true}])",
         false,
         {},
         {"meshtastic --set-ham ''"}},
        {"messages, ringtone, position",
         R"([{"kind":"cannedMessages","value":"Hi|On my way|it's ok"},
             {"kind":"ringtone","value":"24:d=32,o=5,b=565:f6,p"},
             {"kind":"fixedPosition","lat":52.5,"lon":13.0,"alt":34},
             {"kind":"fixedPosition","lat":-0.0000001,"lon":1e21,"alt":-5},
             {"kind":"removeFixedPosition"}])",
         true,
         {},
         {"meshtastic --set-canned-message 'Hi|On my way|it'\\''s ok'",
          "meshtastic --set-ringtone 24:d=32,o=5,b=565:f6,p",
          "meshtastic --setlat 52.5 --setlon 13 --setalt 34",
          "meshtastic --setlat -0.0000001 --setlon 1000000000000000000000 --setalt -5",
          "meshtastic --remove-position"}},
        {"a new channel is added, then its options",
         R"([{"kind":"channel","channel":{"index":2,"role":"SECONDARY","settings":{"name":"Ops Team","psk":"c2VjcmV0","uplinkEnabled":true,"moduleSettings":{"positionPrecision":14}}}},
             {"kind":"channel","channel":{"index":3,"role":"SECONDARY","settings":{"name":"Bare"}}},
             {"kind":"channel","channel":{"index":4,"role":"SECONDARY"}}])",
         true,
         {},
         {"meshtastic --ch-add 'Ops Team'",
          "meshtastic --ch-set psk 'base64:<hidden>' --ch-set uplink_enabled true"
          " --ch-set module_settings.position_precision 14 --ch-index 2",
          "meshtastic --ch-add Bare", "meshtastic --ch-add ''"}},
        {"known channels: only what differs",
         R"([{"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":{"name":"Main","psk":"AQ==","uplinkEnabled":true}}},
             {"kind":"channel","channel":{"index":0,"role":"SECONDARY","settings":{"name":"Main","psk":"AQ==","uplinkEnabled":true}}},
             {"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":{"name":"Home","psk":"AQ=="}}},
             {"kind":"channel","channel":{"index":1,"role":"SECONDARY","settings":{"name":"Ops","psk":"AQIDBA==","moduleSettings":{"positionPrecision":13.0}}}},
             {"kind":"channel","channel":{"index":1,"role":"SECONDARY","settings":{"name":"Ops","psk":"AQ=="}}},
             {"kind":"channel","channel":{"index":1,"role":"DISABLED"}}])",
         true,
         {},
         {"meshtastic --ch-set name Home --ch-set uplink_enabled 0 --ch-index 0",
          "meshtastic --ch-set module_settings.position_precision 13.0 --ch-index 1",
          "meshtastic --ch-set psk 'base64:<hidden>' --ch-set module_settings.position_precision 0"
          " --ch-index 1",
          "meshtastic --ch-del --ch-index 1"}},
        {"channel index forms",
         R"([{"kind":"channel","channel":{"index":-3,"role":"DISABLED"}},
             {"kind":"channel","channel":{"index":"1","role":"PRIMARY","settings":{"name":"Main","psk":"AQ==","uplinkEnabled":true}}},
             {"kind":"channel","channel":{"index":1.0,"role":"SECONDARY","settings":{"downlinkEnabled":true}}},
             {"kind":"channel","channel":{"index":-3,"role":"SECONDARY","settings":{"downlinkEnabled":true}}},
             {"kind":"channel","channel":[1]}])",
         true,
         {},
         {"meshtastic --ch-set name 0 --ch-set psk 0 --ch-set uplink_enabled 0"
          " --ch-set downlink_enabled true --ch-index 0",
          "meshtastic --ch-add ''", "meshtastic --ch-set downlink_enabled true --ch-index -3",
          "meshtastic --ch-del --ch-index 0"}},
        {"a remote node that was never read",
         R"([{"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":{"name":"Main","psk":"AQ==","uplinkEnabled":true}}}])",
         false,
         {},
         {"meshtastic --ch-add Main",
          "meshtastic --ch-set psk 'base64:<hidden>' --ch-set uplink_enabled true --ch-index 0"}},
        {"with a destination",
         R"([{"kind":"removeFixedPosition"},
             {"kind":"module","section":"remoteHardware","field":"availablePins","value":[]},
             {"kind":"config","section":"bluetooth","field":"enabled","value":false}])",
         true,
         0x0a1b2c3du,
         {"meshtastic --dest !0a1b2c3d --set bluetooth.enabled false",
          "meshtastic --dest !0a1b2c3d --remove-position",
          "# remote_hardware.available_pins" + kNoSet}},
        {"no value can add words or break the line",
         R"([{"kind":"config","section":"lora x","field":"region;reboot","value":"EU_868\nmeshtastic --factory-reset"},
             {"kind":"module","section":"remote hardware","field":"availablePins","value":1},
             {"kind":"owner","field":"longName","value":"a\u2028b\u0000"},
             {"kind":"cannedMessages","value":"$(reboot)|`x`"},
             {"kind":"config","section":"security","field":"publicKey","value":"AA==; rm -rf ~"},
             {"kind":"channel","channel":{"index":5,"role":"SECONDARY","settings":{"name":"x","moduleSettings":{"positionPrecision":"1 2"}}}}])",
         true,
         {},
         {"meshtastic --set 'lora x.region;reboot' $'EU_868\\nmeshtastic --factory-reset'"
          " --set security.public_key 'base64:AA==; rm -rf ~'",
          "meshtastic --set-owner $'a\\xe2\\x80\\xa8"
          "b\\x00'",
          "meshtastic --set-canned-message '$(reboot)|`x`'", "meshtastic --ch-add x",
          "meshtastic --ch-set module_settings.position_precision '\"1 2\"' --ch-index 5",
          "# 'remote hardware'.available_pins" + kNoSet}},
    };
    // Built once and const, so no row can change what the next one is compared with.
    const RadioSettings known = known_radio();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = json::parse_json(c.changes);
        // A row whose JSON or changes can't be read ends the whole test, since the result is
        // dereferenced right after; the trace tells which row it was.
        ASSERT_TRUE(value.ok()) << value.message();
        auto set = change_set_from_json(*value);
        ASSERT_TRUE(set.ok()) << set.message();
        // Compares the whole list, so a missing, extra or reordered line fails the row. An unknown
        // radio is a default RadioSettings with no owner name to repeat, hence `--set-ham ''`. The
        // last parameter is left out, so keys are masked here.
        EXPECT_EQ(changes_to_cli_lines(*set, c.known ? known : RadioSettings{}, c.dest), c.lines);
    }
}

// Masked lines are for reading; the lines to copy, once the user said so, carry the real keys.
TEST(CliLines, SecretsShownOnlyWhenAskedFor) {
    auto value = json::parse_json(
        R"([{"kind":"config","section":"security","field":"privateKey","value":"c2VjcmV0"},
            {"kind":"channel","channel":{"index":1,"role":"SECONDARY","settings":{"name":"Ops","psk":"AQID","moduleSettings":{"positionPrecision":13}}}}])");
    ASSERT_TRUE(value.ok());
    auto set = change_set_from_json(*value);
    ASSERT_TRUE(set.ok()) << set.message();
    const RadioSettings known = known_radio();
    // Without the argument, masking is the default. The mask needs quotes because the shell would
    // read `<` and `>` as redirections.
    EXPECT_EQ(changes_to_cli_lines(*set, known, std::nullopt),
              (std::vector<std::string>{"meshtastic --set security.private_key 'base64:<hidden>'",
                                        "meshtastic --ch-set psk 'base64:<hidden>' --ch-index 1"}));
    // The key text is passed on as it came in, behind the `base64:` prefix, and needs no quotes
    // since it holds no shell signs.
    EXPECT_EQ(changes_to_cli_lines(*set, known, std::nullopt, Secrets::shown),
              (std::vector<std::string>{"meshtastic --set security.private_key base64:c2VjcmV0",
                                        "meshtastic --ch-set psk base64:AQID --ch-index 1"}));
}

// Every ASCII capital becomes a small letter with an underscore before it, except at the start of
// the name: `ABc` gives `a_bc`, not `_a_bc`. Names already in snake case come back unchanged, so
// both spellings of a field lead to the same option.
TEST(CliLines, CamelToSnake) {
    // The last row has letters of two bytes each. They pass through untouched, the capital one
    // too, and only the ASCII `X` after them is split off.
    const std::pair<std::string, std::string> cases[] = {
        {"longName", "long_name"},
        {"sx126xRxBoostedGain", "sx126x_rx_boosted_gain"},
        {"long_name", "long_name"},
        {"ABc", "a_bc"},
        {"", ""},
        {"\xC3\x89t\xC3\xA9X", "\xC3\x89t\xC3\xA9_x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(camel_to_snake(in), out) << in;
}

}  // namespace
}  // namespace vantrel::changes
