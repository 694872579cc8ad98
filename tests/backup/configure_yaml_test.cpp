/*
 * Pins the YAML that a device profile is written as, both by exact text and by what a reader makes
 * of it. A profile built in code goes through write_configure_yaml, and the result is compared
 * with a golden document and with the same tree as JSON, so the profile and both constants have to
 * change together. Smaller tests cover what is left out, what is written with defaults, numbers
 * without a name, and text that can't be written. The last tests feed JSON trees straight to
 * yaml_block_text, the layer that decides on quoting and number layout, and need no golden text
 * because the tree is its own expected answer.
 */
#include "backup/configure_yaml.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/backup_open.h"
#include "backup/tools.h"
#include "backup/yaml_tree.h"
#include "json/json_text.h"
#include "proto/tables.h"
#include "util/text.h"

namespace vantrel::backup {
namespace {

using testing::yaml_reads_as;

// The source of kFullYaml and kFullJson; a value changed here must be changed in both. Fields left
// unset in a section still appear in them with their defaults.
proto::DeviceProfile full_profile() {
    proto::DeviceProfile p;
    p.long_name = "Ünïcode Node 🚀";
    p.short_name = "UN1";
    p.channel_url = "https://meshtastic.org/e/#CgMSAQE";
    p.canned_messages = "Hi|Yes|No";
    p.ringtone = "24:d=32,o=5";
    p.is_licensed = true;  // the document has no place for it
    p.fixed_position.emplace();
    // Positions are stored in units of 1e-7 degree. The golden text shows 13 as
    // 1.2999999999999998e-06; dividing 13 by 1e7 would print 1.3e-06 instead, so the way the
    // scaling is computed is pinned here as well.
    p.fixed_position->latitude_i = 13;
    p.fixed_position->longitude_i = -1223456789;
    p.fixed_position->altitude = 120;
    auto& c = p.config.emplace();
    // The version numbers of both settings records have no place in the document either; neither
    // appears in the golden text.
    c.version = 5;
    // Enumerations are written by name: role 2 comes out as ROUTER, and region 3 below as EU_868.
    c.device.emplace().role = 2;
    auto& lora = c.lora.emplace();
    lora.region = 3;
    lora.tx_enabled = true;
    lora.hop_limit = 3;
    lora.tx_power = 27;
    // 0.5 is exact in binary, so widening the float to a double adds no stray digits to the text.
    lora.frequency_offset = 0.5f;
    // 4294967295 is the largest 32-bit unsigned value; treated as signed it would be written as
    // -1.
    lora.ignore_incoming = {7, 4294967295u};
    // Present but with nothing set: the section must still be written, with a default for each of
    // its settings.
    c.power.emplace();
    auto& security = c.security.emplace();
    // Keys are written as "base64:" and the standard alphabet with padding: {1, 2, 3} becomes
    // AQID, {4, 5, 6, 7} becomes BAUGBw==, and the admin keys {8} and {9, 10} become CA== and
    // CQo=.
    security.public_key = {1, 2, 3};
    security.private_key = {4, 5, 6, 7};
    security.admin_key = {{8}, {9, 10}};
    security.serial_enabled = true;
    auto& m = p.module_config.emplace();
    m.version = 1;
    auto& mqtt = m.mqtt.emplace();
    mqtt.address = "mqtt.example.org";
    mqtt.root = "msh/EU";
    // Set before range_test but written after it, because the document sorts keys by name and not
    // by the order they were set in.
    m.telemetry.emplace();
    m.range_test.emplace();
    return p;
}

// The raw string starts right after its opening parenthesis, so the header comment is the first
// line with no blank one before it, and it ends with a line break as the written file does. Keys
// are sorted at each level. powermonEnables is text, not a number, so its "0" needs the quotes to
// read back as a string; floats such as 0.0 keep their decimal point so that they don't read back
// as integers.
constexpr const char* kFullYaml = R"(# start of Meshtastic configure yaml
# written by Vantrel: every setting of each section is listed, defaults included
canned_messages: "Hi|Yes|No"
channel_url: https://meshtastic.org/e/#CgMSAQE
config:
  device:
    buttonGpio: 0
    buzzerGpio: 0
    buzzerMode: ALL_ENABLED
    disableTripleClick: false
    doubleTapAsButtonPress: false
    isManaged: false
    ledHeartbeatDisabled: false
    nodeInfoBroadcastSecs: 0
    rebroadcastMode: ALL
    role: ROUTER
    serialEnabled: false
    tzdef: ""
  lora:
    bandwidth: 0
    channelNum: 0
    codingRate: 0
    configOkToMqtt: false
    femLnaMode: DISABLED
    frequencyOffset: 0.5
    hopLimit: 3
    ignoreIncoming:
    - 7
    - 4294967295
    ignoreMqtt: false
    modemPreset: LONG_FAST
    overrideDutyCycle: false
    overrideFrequency: 0.0
    paFanDisabled: false
    region: EU_868
    serialHalOnly: false
    spreadFactor: 0
    sx126xRxBoostedGain: false
    txEnabled: true
    txPower: 27
    usePreset: false
  power:
    adcMultiplierOverride: 0.0
    deviceBatteryInaAddress: 0
    isPowerSaving: false
    lsSecs: 0
    minWakeSecs: 0
    onBatteryShutdownAfterSecs: 0
    powermonEnables: "0"
    sdsSecs: 0
    waitBluetoothSecs: 0
  security:
    adminChannelEnabled: false
    adminKey:
    - base64:CA==
    - base64:CQo=
    debugLogApiEnabled: false
    isManaged: false
    packetSignaturePolicy: PACKET_SIGNATURE_POLICY_COMPATIBLE
    privateKey: base64:BAUGBw==
    publicKey: base64:AQID
    serialEnabled: true
location:
  alt: 120
  lat: 1.2999999999999998e-06
  lon: -122.3456789
module_config:
  mqtt:
    address: mqtt.example.org
    enabled: false
    encryptionEnabled: false
    jsonEnabled: false
    mapReportingEnabled: false
    password: ""
    proxyToClientEnabled: false
    root: msh/EU
    tlsEnabled: false
    username: ""
  rangeTest:
    clearOnReboot: false
    enabled: false
    save: false
    sender: 0
  telemetry:
    airQualityEnabled: false
    airQualityInterval: 0
    airQualityScreenEnabled: false
    deviceTelemetryEnabled: false
    deviceUpdateInterval: 0
    environmentDisplayFahrenheit: false
    environmentMeasurementEnabled: false
    environmentScreenEnabled: false
    environmentUpdateInterval: 0
    healthMeasurementEnabled: false
    healthScreenEnabled: false
    healthUpdateInterval: 0
    powerMeasurementEnabled: false
    powerScreenEnabled: false
    powerUpdateInterval: 0
owner: "Ünïcode Node 🚀"
owner_short: UN1
ringtone: "24:d=32,o=5"
)";

// The same tree as JSON.
constexpr const char* kFullJson = R"({
  "canned_messages": "Hi|Yes|No",
  "channel_url": "https://meshtastic.org/e/#CgMSAQE",
  "config": {
    "device": {
      "buttonGpio": 0,
      "buzzerGpio": 0,
      "buzzerMode": "ALL_ENABLED",
      "disableTripleClick": false,
      "doubleTapAsButtonPress": false,
      "isManaged": false,
      "ledHeartbeatDisabled": false,
      "nodeInfoBroadcastSecs": 0,
      "rebroadcastMode": "ALL",
      "role": "ROUTER",
      "serialEnabled": false,
      "tzdef": ""
    },
    "lora": {
      "bandwidth": 0,
      "channelNum": 0,
      "codingRate": 0,
      "configOkToMqtt": false,
      "femLnaMode": "DISABLED",
      "frequencyOffset": 0.5,
      "hopLimit": 3,
      "ignoreIncoming": [
        7,
        4294967295
      ],
      "ignoreMqtt": false,
      "modemPreset": "LONG_FAST",
      "overrideDutyCycle": false,
      "overrideFrequency": 0.0,
      "paFanDisabled": false,
      "region": "EU_868",
      "serialHalOnly": false,
      "spreadFactor": 0,
      "sx126xRxBoostedGain": false,
      "txEnabled": true,
      "txPower": 27,
      "usePreset": false
    },
    "power": {
      "adcMultiplierOverride": 0.0,
      "deviceBatteryInaAddress": 0,
      "isPowerSaving": false,
      "lsSecs": 0,
      "minWakeSecs": 0,
      "onBatteryShutdownAfterSecs": 0,
      "powermonEnables": "0",
      "sdsSecs": 0,
      "waitBluetoothSecs": 0
    },
    "security": {
      "adminChannelEnabled": false,
      "adminKey": [
        "base64:CA==",
        "base64:CQo="
      ],
      "debugLogApiEnabled": false,
      "isManaged": false,
      "packetSignaturePolicy": "PACKET_SIGNATURE_POLICY_COMPATIBLE",
      "privateKey": "base64:BAUGBw==",
      "publicKey": "base64:AQID",
      "serialEnabled": true
    }
  },
  "location": {
    "alt": 120,
    "lat": 1.2999999999999998e-06,
    "lon": -122.3456789
  },
  "module_config": {
    "mqtt": {
      "address": "mqtt.example.org",
      "enabled": false,
      "encryptionEnabled": false,
      "jsonEnabled": false,
      "mapReportingEnabled": false,
      "password": "",
      "proxyToClientEnabled": false,
      "root": "msh/EU",
      "tlsEnabled": false,
      "username": ""
    },
    "rangeTest": {
      "clearOnReboot": false,
      "enabled": false,
      "save": false,
      "sender": 0
    },
    "telemetry": {
      "airQualityEnabled": false,
      "airQualityInterval": 0,
      "airQualityScreenEnabled": false,
      "deviceTelemetryEnabled": false,
      "deviceUpdateInterval": 0,
      "environmentDisplayFahrenheit": false,
      "environmentMeasurementEnabled": false,
      "environmentScreenEnabled": false,
      "environmentUpdateInterval": 0,
      "healthMeasurementEnabled": false,
      "healthScreenEnabled": false,
      "healthUpdateInterval": 0,
      "powerMeasurementEnabled": false,
      "powerScreenEnabled": false,
      "powerUpdateInterval": 0
    }
  },
  "owner": "Ünïcode Node 🚀",
  "owner_short": "UN1",
  "ringtone": "24:d=32,o=5"
})";

TEST(ConfigureYaml, FullProfileGolden) {
    auto text = write_configure_yaml(full_profile());
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(*text, kFullYaml);
    // Equal bytes alone would only show that the writer agrees with the golden text. This check
    // shows that a YAML reader finds the intended values and types in it.
    EXPECT_TRUE(yaml_reads_as(*text, kFullJson));
}

TEST(ConfigureYaml, MinimalProfilesGolden) {
    // Stands beside a profile with no settings records at all. A record that holds just a version
    // must not produce an empty config or module_config key, so both profiles give the same
    // document.
    proto::DeviceProfile only_defaults;  // settings records holding no section
    only_defaults.config.emplace().version = 3;
    only_defaults.module_config.emplace().version = 3;
    for (const auto& profile : {proto::DeviceProfile{}, only_defaults}) {
        auto text = write_configure_yaml(profile);
        ASSERT_TRUE(text) << text.message();
        // The body is an explicit empty mapping. With comments alone the document would load as
        // null instead of as a mapping.
        EXPECT_EQ(*text, "# start of Meshtastic configure yaml\n" + std::string(kExportNoteLine) +
                             "\n{}\n");
        EXPECT_TRUE(yaml_reads_as(*text, "{}"));
    }
}

// One change to an empty profile, and the document body it gives.
TEST(ConfigureYaml, SectionAndLocationRules) {
    using P = proto::DeviceProfile;
    // The change is a plain function pointer, so the lambdas in the table can't capture anything.
    // The body is the text that follows the two header lines.
    struct Case {
        const char* what;
        void (*make)(P&);
        const char* body;
    };
    // A position with one coordinate gets 0.0 for the other: 10000000 units are 1.0 degree, and
    // the absent longitude is filled in. At latitude 0 and longitude 0 the location is dropped
    // altogether, altitude included. The small value is written -5.0e-07 with its ".0", since YAML
    // 1.1 readers such as PyYAML take -5e-07 for a string. Canned messages that are empty but
    // present are still written, unlike ones that are absent.
    const Case cases[] = {
        {"latitude only", [](P& p) { p.fixed_position.emplace().latitude_i = 10000000; },
         "location:\n  lat: 1.0\n  lon: 0.0\n"},
        {"zero position with altitude",
         [](P& p) {
             auto& pos = p.fixed_position.emplace();
             pos.latitude_i = 0;
             pos.longitude_i = 0;
             pos.altitude = 120;
         },
         "{}\n"},
        {"altitude 0 is left out",
         [](P& p) {
             auto& pos = p.fixed_position.emplace();
             pos.longitude_i = -5;
             pos.altitude = 0;
         },
         "location:\n  lat: 0.0\n  lon: -5.0e-07\n"},
        {"an empty canned messages text is written", [](P& p) { p.canned_messages = ""; },
         "canned_messages: \"\"\n"},
    };
    for (const auto& c : cases) {
        P profile;
        c.make(profile);
        auto text = write_configure_yaml(profile);
        ASSERT_TRUE(text) << c.what << ": " << text.message();
        // Appended rather than joined to a temporary, which g++ 12 at -O3 takes for a copy out of
        // bounds (-Warray-bounds, a false positive).
        std::string expected = "# start of Meshtastic configure yaml\n";
        expected += kExportNoteLine;
        expected += '\n';
        expected += c.body;
        EXPECT_EQ(*text, expected) << c.what;
    }
}

// Each section a profile holds is written with every setting, defaults included, so that a
// reader, which changes only the settings a file names, restores it exactly; a section the
// profile doesn't hold is not made up.
TEST(ConfigureYaml, EverySectionIsWrittenWithEverySetting) {
    proto::DeviceProfile p;
    // One setting is given a value, so the others checked below can only come from the writer
    // filling in defaults.
    p.config.emplace().lora.emplace().tx_enabled = true;
    auto& m = p.module_config.emplace();
    m.mqtt.emplace();
    // A nested message is written only when it is present, which is why full_profile's mqtt
    // section has no mapReportSettings. Once present, its own defaults are listed too.
    m.mqtt->map_report_settings.emplace();
    auto text = write_configure_yaml(p);
    ASSERT_TRUE(text) << text.message();
    auto tree = parse_yaml_document(*text);
    ASSERT_TRUE(tree) << tree.message();
    const Json& config = (*tree)["config"];
    EXPECT_EQ(config.size(), 1u) << config.dump();  // no other section is made
    const Json& lora = config["lora"];
    EXPECT_EQ(lora["txEnabled"], true);
    EXPECT_EQ(lora["hopLimit"], 0);
    EXPECT_EQ(lora["region"], "UNSET");
    EXPECT_EQ(lora["frequencyOffset"], 0.0);
    // An empty list is written as a list, so a restore can clear entries the radio already has
    // instead of skipping the setting.
    EXPECT_EQ(lora["ignoreIncoming"], Json::array());
    EXPECT_EQ(lora["usePreset"], false);
    const Json& mqtt = (*tree)["module_config"]["mqtt"];
    EXPECT_EQ(mqtt["password"], "");
    EXPECT_EQ(mqtt["encryptionEnabled"], false);
    EXPECT_EQ(mqtt["mapReportSettings"]["publishIntervalSecs"], 0);
    // Every field the schema gives the two sections, oneof members aside.
    for (const auto& [section, message] :
         {std::pair{&lora, "Config.LoRaConfig"}, std::pair{&mqtt, "ModuleConfig.MQTTConfig"}}) {
        // The fields come from the schema tables, so a field added there is checked without a
        // change to this test. The lookup gives null for an unknown name, hence the ASSERT before
        // it is used.
        const proto::MessageInfo* info = proto::find_message(message);
        ASSERT_NE(info, nullptr) << message;
        for (const auto& field : info->field_span()) {
            // These fields can be absent in a profile that is otherwise complete, so their keys
            // can't be demanded: nested messages, optional fields and members of a oneof.
            if (field.oneof >= 0 || field.presence == proto::Presence::Message ||
                field.presence == proto::Presence::Optional)
                continue;
            EXPECT_TRUE(section->contains(field.json_name)) << message << " " << field.json_name;
        }
    }
}

// A newer radio holds enumeration numbers our tables lack (a device role 18): they are written
// as the numbers and read back as them, so its backup restores like any other.
TEST(ConfigureYaml, NumbersTheSchemaLacksAreWrittenAndReadBack) {
    proto::DeviceProfile newer;
    newer.config.emplace().device.emplace().role = 18;
    newer.module_config.emplace().serial.emplace().mode = 77;
    auto text = write_configure_yaml(newer);
    ASSERT_TRUE(text) << text.message();
    // The line breaks on both sides make the search match a whole line, so neither a longer number
    // such as 180 nor a quoted "18" would pass. The four spaces place the key inside a section.
    EXPECT_NE(text->find("\n    role: 18\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\n    mode: 77\n"), std::string::npos) << *text;
    // The text is handed over as raw bytes with no passphrase, the way a plain backup file is
    // opened. This makes the check cover the full way back into a profile, not only the YAML.
    auto read = open_backup_file(
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), std::nullopt);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(read->config->device->role, 18);
    EXPECT_EQ(read->module_config->serial->mode, 77);
}

TEST(ConfigureYaml, FailuresWriteNothing) {
    proto::DeviceProfile bad_text;
    // The byte 0xff can't occur in valid UTF-8. One such text makes the whole write fail; it is
    // neither replaced nor left out, so a caller never gets a document that differs silently from
    // the profile.
    bad_text.long_name = "bad \xff text";
    EXPECT_FALSE(write_configure_yaml(bad_text));
}

// Texts that would read back as something else unquoted, controls, line breaks, floats at the
// layout's edges, nested lists: yaml.safe_load reads each back as the same value.
TEST(ConfigureYaml, ScalarsReadBackUnchanged) {
    Json texts = Json::array();
    // Many of these are plain words or digits to a person but other types to a YAML 1.1 reader:
    // yes, on and OFF are booleans, 017 is octal 15, 1:20 is the base-60 number 80, and 1_000 is
    // 1000. Others start with a character that has a meaning in YAML, would lose spaces at an
    // edge, or hold a line break, a control or a byte order mark. Forgetting to quote or escape
    // one changes its type or its content.
    for (const char* t : {"",
                          "true",
                          "False",
                          "yes",
                          "No",
                          "on",
                          "OFF",
                          "y",
                          "n",
                          "null",
                          "Null",
                          "~",
                          "123",
                          "0x1F",
                          "0o17",
                          "017",
                          "1e5",
                          "1:20",
                          "1_000",
                          ".inf",
                          "-.5",
                          "+1",
                          "- x",
                          "-",
                          "a: b",
                          "a:",
                          "key:value",
                          "#x",
                          "x #y",
                          "x#y",
                          " lead",
                          "trail ",
                          "two  spaces",
                          "@at",
                          "`tick",
                          "!tag",
                          "&anchor",
                          "*alias",
                          "|bar",
                          ">gt",
                          "%pct",
                          "'q'",
                          "\"dq\"",
                          "{a}",
                          "[a]",
                          "a,b",
                          "?q",
                          "line\nbreak",
                          "tab\there",
                          "cr\r",
                          "nul\x01",
                          "del\x7f",
                          "next\xc2\x85line",
                          "c1\xc2\x9f",
                          "ls\xe2\x80\xa8",
                          "bom\xef\xbb\xbf",
                          "nonchar\xef\xbf\xbe",
                          "back\\slash",
                          "ümlaut",
                          "日本語",
                          "🚀",
                          "=",
                          "<<",
                          "Yes please",
                          "base64:AB+/="})
        texts.push_back(t);
    Json numbers = Json::array();
    // 1e-5 and 1e-4, and 1e15 and 1e16, lie on either side of the points where Python's float text
    // switches between plain digits and an exponent. 5e-324 is the smallest double above zero, and
    // -0.0 tests that the sign is kept.
    for (double d : {0.0, -0.0, 1.0, 0.5, 1e-5, 1e-4, 0.0001234, 1e15, 1e16, 123456789.125,
                     -1.5e300, 5e-324, 0.1})
        numbers.push_back(d);
    // 9007199254740993 is 2^53 + 1, the first whole number a double can't hold. Passing through
    // one on the way would turn it into 9007199254740992.
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{9007199254740993}})
        numbers.push_back(i);
    // Lists directly inside lists, mappings inside lists, and empty ones at both levels have
    // layouts of their own in block style, so each gets a case beside the plain scalars.
    const Json doc = {{"texts", texts},
                      {"numbers", numbers},
                      {"nested", Json::array({Json::array({1, Json::array({"a"})}),
                                              Json::object({{"k", Json::array({true})}, {"j", 2}}),
                                              Json::object(), Json::array()})},
                      {"empty", Json::object()},
                      {"Upper", nullptr}};
    // The expected side is the same tree written as JSON, so entries can be added above without
    // writing out any YAML by hand.
    EXPECT_TRUE(yaml_reads_as(yaml_block_text(doc), json::json_to_text(doc)))
        << yaml_block_text(doc);
}

// The `vantrel` command shows every line as terminal_text does, so a document it prints must
// hold only characters that pass unchanged: the invisible ones go as YAML escapes, which read
// back as the same text, and joiners (emoji sequences) stay raw.
TEST(ConfigureYaml, InvisibleCharactersAreEscapedAndReadBack) {
    Json texts = Json::array();
    for (const char* t : {"rlm\xe2\x80\x8fname", "soft\xc2\xadhyphen", "isolate\xe2\x81\xa6x",
                          "zwsp\xe2\x80\x8b", "tag\xf3\xa0\x80\x81",
                          "family\xf0\x9f\x91\xa8\xe2\x80\x8d"
                          "\xf0\x9f\x91\xa9"})
        texts.push_back(t);
    const Json doc = {{"texts", texts}};
    const std::string yaml = yaml_block_text(doc);
    // Walks the document line by line without its line breaks. When no further break is found,
    // find returns npos and min turns that into the end of the text, so a last line without a
    // break is checked as well.
    for (std::size_t start = 0, end; start < yaml.size(); start = end + 1) {
        end = std::min(yaml.find('\n', start), yaml.size());
        const std::string line = yaml.substr(start, end - start);
        // If terminal_text returns the line as it was, the command shows exactly what the document
        // holds, and text copied from the terminal is still the same YAML.
        EXPECT_EQ(terminal_text(line), line);
    }
    EXPECT_NE(yaml.find("\\u200F"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("\\U000E0001"), std::string::npos) << yaml;
    // These bytes are U+200D, the joiner between the two emoji of "family". Escaping it would read
    // back the same but would show the pair as two separate pictures.
    EXPECT_NE(yaml.find("\xe2\x80\x8d"), std::string::npos) << yaml;
    // The checks above only look at the escapes; this one confirms that a reader turns them back
    // into the original characters, which YAML does only inside double quotes.
    EXPECT_TRUE(yaml_reads_as(yaml, json::json_to_text(doc))) << yaml;
}

}  // namespace
}  // namespace vantrel::backup
