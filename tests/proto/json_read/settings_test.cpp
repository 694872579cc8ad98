// The owner, channel, settings section and module section readers, with the settings texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto/json_read.h"
#include "read_cases.h"

namespace vantrel::proto {
namespace {

using json_cases::backticked_names;
using json_cases::expect_reads;
using json_cases::make;
using json_cases::quoted_names;
using json_cases::read_optional_json_as;
using nlohmann::json;
template <class T>
using Cases = std::vector<json_cases::ReadCase<T>>;

using json_cases::kNoVariant;

// One settings section alone, read as config_from_json reads it inside a Config; null gives
// nothing.
template <class T>
Result<std::optional<T>> section(const json& value) {
    // A null succeeds with an empty optional instead of being refused as a unit value. Tables
    // using this reader therefore expect std::optional of the section, and an empty object gives a
    // present section with default values.
    return read_optional_json_as<T>(value, ReadTexts::Settings);
}

// A field answers to its camelCase and its snake_case key, and giving both is a duplicate,
// reported under the camelCase name. Other spellings such as LongName are ignored whatever they
// hold. The JSON object keeps its keys sorted and "U" sorts before "_", so isUnmessagable is
// handled before is_unmessagable in whichever order they were written. A null there leaves the
// field unset and the second key may still fill it; the reverse is a duplicate.
TEST(JsonReadOwner, UserKeysRulesAndTexts) {
    const std::string roles = backticked_names(enum_info_of<Config_DeviceConfig_Role>());
    const std::string key_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    Bytes key;
    // Gives the bytes 0 to 31, which the publicKey row must decode to.
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(i));
    // Rows pair JSON text with the expected User or the exact error, and the last argument is the
    // reader under test. A row expecting User{} shows that the input was accepted and changed
    // nothing, as with an empty macaddr.
    expect_reads<User>(
        {
            {"{}", User{}},
            {R"({"longName": "A", "long_name": "B"})", "duplicate field `longName`"},
            {R"({"long_name": "x", "longName": "y"})", "duplicate field `longName`"},
            {R"({"long_name": "B"})", make<User>([](User& u) { u.long_name = "B"; })},
            {R"({"LongName": "A", "LONG_NAME": [1, {"x": null}], "": 1})", User{}},
            {R"({"isUnmessagable": null, "is_unmessagable": true})",
             make<User>([](User& u) { u.is_unmessagable = true; })},
            {R"({"isUnmessagable": true, "is_unmessagable": null})",
             "duplicate field `isUnmessagable`"},
            {R"({"is_unmessagable": false})",
             make<User>([](User& u) { u.is_unmessagable = false; })},
            {R"({"isUnmessagable": null})", User{}},
            {R"({"isLicensed": "true"})", "invalid type: string \"true\", expected a boolean"},
            {R"({"isLicensed": 1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"longName": 5})", "invalid type: integer `5`, expected a string"},
            {R"({"longName": null})", "invalid type: unit value, expected a string"},
            {R"({"macaddr": ""})", User{}},
            {R"({"macaddr": 5})", "invalid type: integer `5`, expected a base64 string"},
            {R"({"longName": "Ann", "shortName": "AN", "hwModel": "RAK4631", "role": "ROUTER",
                "publicKey": ")" +
                 key_b64 + R"("})",
             make<User>([&](User& u) {
                 u.long_name = "Ann";
                 u.short_name = "AN";
                 // The name RAK4631 is stored as its number; the field holds an integer, not the
                 // name.
                 u.hw_model = 9;
                 u.role = 2;
                 u.public_key = key;
             })},
            {R"({"hwModel": 9, "role": "2"})", "unknown variant `2`, expected one of " + roles},
            {R"({"role": "ROUTER_LATE", "hw_model": 255})", make<User>([](User& u) {
                 // This row mixes a name for one enumeration with a number and a snake_case key
                 // for the other, so the two forms can be combined freely in one object.
                 u.role = 11;
                 u.hw_model = 255;
             })},
            {R"({"role": 13})", "invalid value: integer `13`, expected one of: " +
                                    quoted_names(enum_info_of<Config_DeviceConfig_Role>())},
            {R"({"role": null})", "invalid type: unit value, expected one of: " +
                                      quoted_names(enum_info_of<Config_DeviceConfig_Role>())},
            {R"({"hwModel": 153})", "invalid value: integer `153`, expected one of: " +
                                        quoted_names(enum_info_of<HardwareModel>())},
            {"[]", "invalid type: sequence, expected struct meshtastic.User"},
            {"null", "invalid type: unit value, expected struct meshtastic.User"},
        },
        user_from_json);
}

// A channel nests settings, which nest module settings, and the same key, duplicate and null rules
// hold at each of these depths. Errors from an inner record come out unchanged, with no path to
// the field that failed: a bad id gives just the mismatch text.
TEST(JsonReadOwner, ChannelAndItsSettings) {
    // Builds the expected channel with its settings present, then lets the row fill them. Presence
    // matters by itself: "settings": {} must equal a channel with default settings, while
    // "settings": null must equal one without any.
    auto with_settings = [](auto fill) {
        return make<Channel>([&](Channel& c) { fill(c.settings.emplace()); });
    };
    // Integer fields take numeric strings, so "1" and "+7" are fine for index, but role compares
    // names exactly and "primary" is unknown. In the DISABLED row just the index is expected to
    // change, because that role equals the default.
    expect_reads<Channel>(
        {
            {"{}", Channel{}},
            {R"({"index": "1", "role": 2})", make<Channel>([](Channel& c) {
                 // From the string "1"; the role beside it comes from a bare number.
                 c.index = 1;
                 c.role = 2;
             })},
            {R"({"index": "+7", "role": "DISABLED"})",
             make<Channel>([](Channel& c) { c.index = 7; })},
            {R"({"role": "primary"})",
             "unknown variant `primary`, expected one of `DISABLED`, `PRIMARY`, `SECONDARY`"},
            {R"({"role": 3})",
             "invalid value: integer `3`, expected one of: [\"DISABLED\", "
             "\"PRIMARY\", \"SECONDARY\"]"},
            {R"({"settings": null})", Channel{}},
            {R"({"settings": {}})", with_settings([](ChannelSettings&) {})},
            {R"({"settings": []})",
             "invalid type: sequence, expected struct meshtastic.ChannelSettings"},
            {R"({"settings": {"psk": "AQ=="}})",
             with_settings([](ChannelSettings& s) { s.psk = {1}; })},
            {R"({"settings": {"psk": "AQ"}})",
             with_settings([](ChannelSettings& s) { s.psk = {1}; })},
            {R"({"settings": {"module_settings": {"position_precision": "13"}}})",
             with_settings(
                 [](ChannelSettings& s) { s.module_settings.emplace().position_precision = 13; })},
            {R"({"settings": {"moduleSettings": {}, "module_settings": {}}})",
             "duplicate field `moduleSettings`"},
            {R"({"settings": {"moduleSettings": null, "module_settings": {"isMuted": true}}})",
             with_settings(
                 [](ChannelSettings& s) { s.module_settings.emplace().is_muted = true; })},
            {R"({"settings": {"moduleSettings": "x"}})",
             "invalid type: string \"x\", expected struct meshtastic.ModuleSettings"},
            {R"({"settings": {"id": "4294967295"}})",
             with_settings([](ChannelSettings& s) { s.id = 4294967295u; })},
            {R"({"settings": {"id": -1}})", kNoVariant},
            // Of two bad entries the one whose key sorts first is reported.
            {R"({"settings": {"psk": "!", "name": 5}})",
             "invalid type: integer `5`, expected a string"},
            {"[]", "invalid type: sequence, expected struct meshtastic.Channel"},
            {"true", "invalid type: boolean `true`, expected struct meshtastic.Channel"},
        },
        channel_from_json);
    // Two layers are checked here: the arrow goes through the result to the optional inside, which
    // must be empty. The read itself has succeeded.
    EXPECT_FALSE(read_optional_json_as<ChannelSettings>(nullptr, ReadTexts::Settings)->has_value());
}

// Builds a Config holding the given section with default values. Equality then checks which
// section was selected even though its fields are untouched.
Config config_with(std::size_t member) {
    Config c;
    // The index for emplace must be known at compile time, so a runtime member has to be mapped
    // case by case. A member without a case here leaves the default Config, with no section
    // chosen; a row for another section needs a case first.
    switch (member) {
        case Config::lora:
            c.payload_variant.emplace<Config::lora>();
            break;
        case Config::sessionkey:
            c.payload_variant.emplace<Config::sessionkey>();
            break;
        case Config::device_ui:
            c.payload_variant.emplace<Config::device_ui>();
            break;
    }
    return c;
}

// A Config holds one section at a time, so a second one counts as a duplicate, reported under the
// later key. Keys arrive sorted: for lora and device, device is taken first and the error names
// lora, although lora was written first. A null before any section selects nothing and does no
// harm, but a null after one is still a duplicate, so the check comes before the value is looked
// at.
TEST(JsonReadSettings, ConfigSelectsOneSection) {
    const std::string regions = backticked_names(enum_info_of<Config_LoRaConfig_RegionCode>());
    // Keys must match exactly here too: LoRa, session_key and deviceUI select nothing. For
    // deviceUi with device_ui, both keys mean the same section, and the error uses the camelCase
    // name.
    expect_reads<Config>(
        {
            {"{}", Config{}},
            {R"({"lora": null})", Config{}},
            {R"({"foo": 1, "LoRa": {}, "session_key": {}, "deviceUI": {}})", Config{}},
            {R"({"lora": {}})", config_with(Config::lora)},
            {R"({"sessionkey": {"x": 1}})", config_with(Config::sessionkey)},
            {R"({"lora": {}, "device": {}})", "duplicate field `lora`"},
            {R"({"device": null, "lora": {}})", config_with(Config::lora)},
            {R"({"device": {}, "lora": null})", "duplicate field `lora`"},
            {R"({"deviceUi": {}, "device_ui": {}})", "duplicate field `deviceUi`"},
            {R"({"device_ui": {}})", config_with(Config::device_ui)},
            {R"({"lora": []})",
             "invalid type: sequence, expected struct meshtastic.Config.LoRaConfig"},
            {"[]", "invalid type: sequence, expected struct meshtastic.Config"},
            {R"({"sessionkey": 1})",
             "invalid type: integer `1`, expected struct meshtastic.Config.SessionkeyConfig"},
            {R"({"lora": {"region": "XX"}})", "unknown variant `XX`, expected one of " + regions},
        },
        config_from_json);
    // Fixes the size of the region table, so adding or removing a region fails here and calls for
    // another look at the region limits tested elsewhere.
    EXPECT_EQ(enum_info_of<Config_LoRaConfig_RegionCode>().value_count, 38u);
}

// Follows the same one-section rule as Config. The keys mqtt and serial are sorted, so serial is
// the one refused. Neither status_message nor Mqtt is a known key, which is why the number under
// Mqtt raises no type error.
TEST(JsonReadSettings, ModuleConfigSelectsOneSection) {
    ModuleConfig traffic;
    // Selects the section with its defaults, as the empty object in the row should.
    traffic.payload_variant.emplace<ModuleConfig::traffic_management>();
    expect_reads<ModuleConfig>(
        {
            {"{}", ModuleConfig{}},
            {R"({"mqtt": {}, "serial": {}})", "duplicate field `serial`"},
            {R"({"zoziBeacon": {}, "zozi_beacon": {}})", "duplicate field `zoziBeacon`"},
            {R"({"traffic_management": {}})", traffic},
            {R"({"status_message": {}, "Mqtt": 1})", ModuleConfig{}},
            {R"({"tak": 5})",
             "invalid type: integer `5`, expected struct meshtastic.ModuleConfig.TAKConfig"},
            {R"({"mqtt": []})",
             "invalid type: sequence, expected struct meshtastic.ModuleConfig.MQTTConfig"},
        },
        module_config_from_json);
}

// Reads the sections one by one through section<T>, without the surrounding Config. Each table
// concentrates on what is particular to its section, such as nested records, lists, 64-bit numbers
// or floats, next to the common key rules.
TEST(JsonReadSettings, RadioSections) {
    // The error for a bad number lists names in double quotes and brackets; the one for a bad name
    // uses backticks. That is why two helpers appear in the same table.
    const std::string rebroadcast =
        quoted_names(enum_info_of<Config_DeviceConfig_RebroadcastMode>());
    // A whole float is still no integer for an enumeration: 2 reads as LOCAL_ONLY, while 2.0 is
    // refused by type. The key hopLimit is not known to this section, so its bad value passes
    // unnoticed, as do ButtonGpio and button-gpio.
    expect_reads<std::optional<Config::DeviceConfig>>(
        {
            {"null", std::nullopt},
            {"{}", Config::DeviceConfig{}},
            {R"({"rebroadcastMode": "LOCAL_ONLY"})",
             make<Config::DeviceConfig>([](auto& d) { d.rebroadcast_mode = 2; })},
            {R"({"rebroadcast_mode": 2})",
             make<Config::DeviceConfig>([](auto& d) { d.rebroadcast_mode = 2; })},
            {R"({"rebroadcastMode": 6})",
             "invalid value: integer `6`, expected one of: " + rebroadcast},
            {R"({"rebroadcastMode": 2.0})",
             "invalid type: floating point `2.0`, expected one of: " + rebroadcast},
            {R"({"rebroadcastMode": "local_only"})",
             "unknown variant `local_only`, expected one of " +
                 backticked_names(enum_info_of<Config_DeviceConfig_RebroadcastMode>())},
            {R"({"buttonGpio": 1, "button_gpio": 2})", "duplicate field `buttonGpio`"},
            {R"({"ButtonGpio": 1, "button-gpio": 2, "hopLimit": "x"})", Config::DeviceConfig{}},
            {R"({"tzdef": ""})", Config::DeviceConfig{}},
            {R"({"tzdef": 0})", "invalid type: integer `0`, expected a string"},
            {R"({"role": "TRACKER"})", make<Config::DeviceConfig>([](auto& d) { d.role = 5; })},
            {"[]", "invalid type: sequence, expected struct meshtastic.Config.DeviceConfig"},
            {"7", "invalid type: integer `7`, expected struct meshtastic.Config.DeviceConfig"},
        },
        section<Config::DeviceConfig>);

    // The digits in use_12h_clock make its camelCase form use12hClock, and the two still count as
    // one field. UNUSED is the sole name of gpsFormat and equals its default, so reading it leaves
    // the section unchanged.
    expect_reads<std::optional<Config::DisplayConfig>>(
        {
            {R"({"units": 2})",
             "invalid value: integer `2`, expected one of: [\"METRIC\", \"IMPERIAL\"]"},
            {R"({"units": "IMPERIAL", "use_12h_clock": true})",
             make<Config::DisplayConfig>([](auto& d) {
                 d.units = 1;
                 d.use_12h_clock = true;
             })},
            {R"({"use12hClock": true, "use_12h_clock": true})", "duplicate field `use12hClock`"},
            {R"({"gpsFormat": "UNUSED"})", Config::DisplayConfig{}},
            {R"({"gpsFormat": 1})", "invalid value: integer `1`, expected one of: [\"UNUSED\"]"},
        },
        section<Config::DisplayConfig>);

    // The largest unsigned 64-bit value. A double has 53 bits of precision and can't hold it
    // exactly, so a detour through floating point would show up as a wrong value in both rows that
    // use it.
    const std::uint64_t max64 = 18446744073709551615u;
    // Booleans are strict, with neither "true" as a string nor 1 accepted, whereas numeric fields
    // do take strings. A null for the float is refused, not treated as missing; the last test in
    // this file shows how such a null is dealt with.
    expect_reads<std::optional<Config::PowerConfig>>(
        {
            {R"({"isPowerSaving": "true"})", "invalid type: string \"true\", expected a boolean"},
            {R"({"isPowerSaving": 1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"powermonEnables": "18446744073709551615"})",
             make<Config::PowerConfig>([&](auto& p) { p.powermon_enables = max64; })},
            {R"({"powermon_enables": 18446744073709551615})",
             make<Config::PowerConfig>([&](auto& p) { p.powermon_enables = max64; })},
            {R"({"adcMultiplierOverride": null})", kNoVariant},
            {R"({"adcMultiplierOverride": "2.5"})",
             make<Config::PowerConfig>([](auto& p) { p.adc_multiplier_override = 2.5f; })},
        },
        section<Config::PowerConfig>);

    expect_reads<std::optional<Config::NetworkConfig>>(
        {
            {R"({"ipv4Config": null, "ipv4_config": {"ip": 1, "extra": [1]}})",
             make<Config::NetworkConfig>([](auto& n) { n.ipv4_config.emplace().ip = 1; })},
            {R"({"ipv4Config": {}, "ipv4_config": null})", "duplicate field `ipv4Config`"},
            {R"({"ipv4Config": null})", Config::NetworkConfig{}},
            {R"({"ipv4Config": {"ip": "10.0.0.1"}})", "invalid digit found in string"},
            {R"({"ipv4Config": []})",
             "invalid type: sequence, expected struct meshtastic.Config.NetworkConfig.IpV4Config"},
        },
        section<Config::NetworkConfig>);

    const std::string presets = quoted_names(enum_info_of<Config_LoRaConfig_ModemPreset>());
    // List elements follow the rules of a single number, so 1 and "2" may stand side by side. An
    // empty list equals the default, but a null is refused, because a list field is not optional.
    expect_reads<std::optional<Config::LoRaConfig>>(
        {
            {"{}", Config::LoRaConfig{}},
            {R"({"hopLimit": 1, "hop_limit": 2})", "duplicate field `hopLimit`"},
            {R"({"ignoreIncoming": []})", Config::LoRaConfig{}},
            {R"({"ignoreIncoming": [1, "2"]})", make<Config::LoRaConfig>([](auto& l) {
                 l.ignore_incoming = {1, 2};
             })},
            {R"({"ignoreIncoming": ["1.2.3.4"]})", "invalid digit found in string"},
            {R"({"ignoreIncoming": null})", "invalid type: unit value, expected a sequence"},
            {R"({"modemPreset": null})", "invalid type: unit value, expected one of: " + presets},
            {R"({"modemPreset": "MEDIUM_TURBO", "region": "EU_868", "txPower": "-3"})",
             make<Config::LoRaConfig>([](auto& l) {
                 // MEDIUM_TURBO is 16 and EU_868 is 3; the transmit power next to them is signed
                 // and comes from a string.
                 l.modem_preset = 16;
                 l.region = 3;
                 l.tx_power = -3;
             })},
            {R"({"frequencyOffset": null})", kNoVariant},
            {R"({"overrideFrequency": 1e40})", make<Config::LoRaConfig>([](auto& l) {
                 // 1e40 is beyond the largest float, about 3.4e38, and is stored as infinity
                 // instead of being reported.
                 l.override_frequency = std::numeric_limits<float>::infinity();
             })},
            {"5", "invalid type: integer `5`, expected struct meshtastic.Config.LoRaConfig"},
        },
        section<Config::LoRaConfig>);

    // The key list takes a sequence even for a single key; a lone string is refused. One bad
    // element fails the whole section, and the offset in its error counts within that element, not
    // across the list.
    expect_reads<std::optional<Config::SecurityConfig>>(
        {
            {R"({"adminKey": "AQ=="})", "invalid type: string \"AQ==\", expected a sequence"},
            {R"({"adminKey": ["AQ==", "!"]})", "Invalid symbol 33, offset 0."},
            {R"({"adminKey": ["AQ==", "-_8"], "publicKey": "AQI"})",
             make<Config::SecurityConfig>([](auto& s) {
                 // The second key is written as "-_8", in the URL-safe alphabet and without
                 // padding, and gives the same two bytes as "+/8=" would.
                 s.admin_key = {{1}, {0xFB, 0xFF}};
                 s.public_key = {1, 2};
             })},
        },
        section<Config::SecurityConfig>);
}

// Nested optional records keep absent and empty apart at two levels: "home": null gives map data
// without a home, "home": {} gives one with a default home. With two bad fields, sorted order
// decides which is reported: language comes before theme, so 99 is named and the theme's 9 is not.
TEST(JsonReadSettings, DeviceScreenSettings) {
    // In the ring tone row the unknown key holds a nested structure, which is skipped whole. A
    // node filter given as null and then under its other spelling reads the second, with -2
    // showing that hopsAway is signed.
    expect_reads<std::optional<DeviceUIConfig>>(
        {
            {"{}", DeviceUIConfig{}},
            {"null", std::nullopt},
            {R"({"screenBrightness": 1, "screen_brightness": 2})",
             "duplicate field `screenBrightness`"},
            {R"({"nodeFilter": null, "node_filter": {"hopsAway": -2}})",
             make<DeviceUIConfig>([](auto& d) { d.node_filter.emplace().hops_away = -2; })},
            {R"({"mapData": {"home": null}})",
             make<DeviceUIConfig>([](auto& d) { d.map_data.emplace(); })},
            {R"({"mapData": {"home": {}}})",
             make<DeviceUIConfig>([](auto& d) { d.map_data.emplace().home.emplace(); })},
            {R"({"nodeFilter": []})",
             "invalid type: sequence, expected struct meshtastic.NodeFilter"},
            {R"({"mapData": "x"})", "invalid type: string \"x\", expected struct meshtastic.Map"},
            {R"({"mapData": {"home": 1}})",
             "invalid type: integer `1`, expected struct meshtastic.GeoPoint"},
            {R"({"language": 30})", make<DeviceUIConfig>([](auto& d) { d.language = 30; })},
            {R"({"language": 25})", "invalid value: integer `25`, expected one of: " +
                                        quoted_names(enum_info_of<Language>())},
            {R"({"theme": "light"})",
             "unknown variant `light`, expected one of `DARK`, `LIGHT`, `RED`"},
            {R"({"theme": 9, "language": 99})", "invalid value: integer `99`, expected one of: " +
                                                    quoted_names(enum_info_of<Language>())},
            {R"({"screenLock": "true"})", "invalid type: string \"true\", expected a boolean"},
            {R"({"nodeHighlight": {"nodeName": 5}})",
             "invalid type: integer `5`, expected a string"},
            {R"({"ringToneId": "5", "extra": {"deep": [1]}})",
             make<DeviceUIConfig>([](auto& d) { d.ring_tone_id = 5; })},
            {"[]", "invalid type: sequence, expected struct meshtastic.DeviceUIConfig"},
        },
        section<DeviceUIConfig>);
}

// Applies the shared rules to the module sections, read alone through section<T>. The tables
// differ mainly in which fields may be null and in how enumeration numbers relate to their names.
TEST(JsonReadSettings, ModuleSections) {
    // BAUD_9600 and the number 7 give the same value. The string "7" does not: for an enumeration
    // a string is always a name, unlike in the integer fields.
    expect_reads<std::optional<ModuleConfig::SerialConfig>>(
        {
            {"{}", ModuleConfig::SerialConfig{}},
            {R"({"baud": "BAUD_9600"})",
             make<ModuleConfig::SerialConfig>([](auto& s) { s.baud = 7; })},
            {R"({"baud": 7})", make<ModuleConfig::SerialConfig>([](auto& s) { s.baud = 7; })},
            {R"({"baud": 16})",
             "invalid value: integer `16`, expected one of: " +
                 quoted_names(enum_info_of<ModuleConfig_SerialConfig_Serial_Baud>())},
            {R"({"baud": "7"})",
             "unknown variant `7`, expected one of " +
                 backticked_names(enum_info_of<ModuleConfig_SerialConfig_Serial_Baud>())},
        },
        section<ModuleConfig::SerialConfig>);

    // A second spelling is a duplicate even where the values differ or the later one is null. The
    // key baud belongs to another section and is ignored here, so its value causes no type error.
    expect_reads<std::optional<ModuleConfig::MQTTConfig>>(
        {
            {R"({"tlsEnabled": true, "tls_enabled": false})", "duplicate field `tlsEnabled`"},
            {R"({"mapReportSettings": null, "map_report_settings": {}})",
             make<ModuleConfig::MQTTConfig>([](auto& m) { m.map_report_settings.emplace(); })},
            {R"({"mapReportSettings": {}, "map_report_settings": null})",
             "duplicate field `mapReportSettings`"},
            {R"({"mapReportSettings": []})",
             "invalid type: sequence, expected struct meshtastic.ModuleConfig.MapReportSettings"},
            {R"({"baud": "x", "enabled": true})",
             make<ModuleConfig::MQTTConfig>([](auto& m) { m.enabled = true; })},
            {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean"},
        },
        section<ModuleConfig::MQTTConfig>);

    using Beacon = ModuleConfig::ZoziBeaconConfig;
    // Two similar fields differ in their handling of null. The offered preset is optional, so null
    // leaves it unset and the snake_case key may follow; the offered region is not, and a null
    // there is refused. Since absence has a meaning of its own, the first preset row expects an
    // explicit 0.
    expect_reads<std::optional<Beacon>>(
        {
            {"{}", Beacon{}},
            {R"({"broadcastOfferPreset": 0})",
             make<Beacon>([](auto& b) { b.broadcast_offer_preset = 0; })},
            {R"({"broadcastOfferPreset": null, "broadcast_offer_preset": "LONG_SLOW"})",
             make<Beacon>([](auto& b) { b.broadcast_offer_preset = 1; })},
            {R"({"broadcastOfferRegion": null})",
             "invalid type: unit value, expected one of: " +
                 quoted_names(enum_info_of<Config_LoRaConfig_RegionCode>())},
            {R"({"broadcastOfferChannel": {"name": "x"}})",
             make<Beacon>([](auto& b) { b.broadcast_offer_channel.emplace().name = "x"; })},
            {R"({"broadcastTargets": [{"preset": null, "region": "EU_868", "channel_index": 1}]})",
             make<Beacon>([](auto& b) {
                 // The expected target has no preset, because the row gives null for it; the two
                 // other fields are set below.
                 auto& t = b.broadcast_targets.emplace_back();
                 t.region = 3;
                 t.channel_index = 1;
             })},
            {R"({"broadcastTargets": null})", "invalid type: unit value, expected a sequence"},
            {R"({"broadcastTargets": [null]})",
             "invalid type: unit value, expected struct "
             "meshtastic.ModuleConfig.ZoziBeaconConfig.BroadcastTarget"},
        },
        section<ModuleConfig::ZoziBeaconConfig>);

    // Nulls are refused both in place of the list and as an element of it. The two texts differ:
    // the list expects "a sequence", the element names its record type.
    expect_reads<std::optional<ModuleConfig::RemoteHardwareConfig>>(
        {
            {R"({"availablePins": []})", ModuleConfig::RemoteHardwareConfig{}},
            {R"({"availablePins": null})", "invalid type: unit value, expected a sequence"},
            {R"({"availablePins": [null]})",
             "invalid type: unit value, expected struct meshtastic.RemoteHardwarePin"},
            {R"({"availablePins": [{"gpioPin": "12", "type": 2}]})",
             make<ModuleConfig::RemoteHardwareConfig>([](auto& r) {
                 // Adds one default pin to the expected list, then sets what the row gives: the
                 // pin number from a string and the type from a bare number.
                 auto& p = r.available_pins.emplace_back();
                 p.gpio_pin = 12;
                 p.type = 2;
             })},
        },
        section<ModuleConfig::RemoteHardwareConfig>);

    // Schema order, which is not the order of the numbers: UP stands right after NONE in the list.
    const std::string events =
        "[\"NONE\", \"UP\", \"DOWN\", \"LEFT\", \"RIGHT\", \"SELECT\", \"BACK\", \"CANCEL\"]";
    // Numbers are values, not positions in that list. UP is at position 1 counting from zero, but
    // its value is 17, so the number 1 is refused while 10 is accepted.
    expect_reads<std::optional<ModuleConfig::CannedMessageConfig>>(
        {
            {R"({"inputbrokerEventCw": "UP"})",
             make<ModuleConfig::CannedMessageConfig>([](auto& c) { c.inputbroker_event_cw = 17; })},
            {R"({"inputbroker_event_cw": 10})",
             make<ModuleConfig::CannedMessageConfig>([](auto& c) { c.inputbroker_event_cw = 10; })},
            {R"({"inputbrokerEventCw": 1})",
             "invalid value: integer `1`, expected one of: " + events},
        },
        section<ModuleConfig::CannedMessageConfig>);

    // Names are matched letter for letter against the table, which holds "Unspecifed_Color". The
    // row with the other spelling must fail, so the two strings are not interchangeable. The
    // accepted name equals the default and leaves the section unchanged.
    expect_reads<std::optional<ModuleConfig::TAKConfig>>(
        {
            {R"({"team": "Unspecifed_Color"})", ModuleConfig::TAKConfig{}},
            {R"({"team": "Unspecified_Color"})",
             "unknown variant `Unspecified_Color`, expected one of " +
                 backticked_names(enum_info_of<Team>())},
        },
        section<ModuleConfig::TAKConfig>);

    // An empty string is a valid status and equals the default. A number is not turned into text.
    expect_reads<std::optional<ModuleConfig::StatusMessageConfig>>(
        {
            {R"({"nodeStatus": ""})", ModuleConfig::StatusMessageConfig{}},
            {R"({"nodeStatus": 5})", "invalid type: integer `5`, expected a string"},
        },
        section<ModuleConfig::StatusMessageConfig>);
}

// JSON has no form for infinity or NaN and the library writes them as null, which a float field
// refuses on reading. The steps show the way round this: the first read fails, the nulls are
// removed in place, and the same object then reads. A dropped float falls back to its default, so
// the non-finite value itself is not recovered.
TEST(JsonReadSettings, DroppingNullMembersLetsAWrittenSectionReadBack) {
    // A section written with a non-finite float holds null there; its reader refuses it.
    json section = json::parse(R"({"lora": {"hopLimit": 3, "frequencyOffset": null,
                                            "ipv4": {"x": null}}})");
    // Confirms that the null is what blocks the read; without this check the success further down
    // would prove nothing about the dropping.
    EXPECT_EQ(config_from_json(section).message(), kNoVariant);
    // Changes its argument and works at any depth shown here: the null inside ipv4 goes too.
    drop_null_members(section);
    // An object that loses its last member stays as an empty object. This matters for optional
    // records, where {} means present and a missing key means absent.
    EXPECT_EQ(section, json::parse(R"({"lora": {"hopLimit": 3, "ipv4": {}}})"));
    auto config = config_from_json(section);
    // Must come before the access below, which needs a value to exist.
    ASSERT_TRUE(config.ok()) << config.message();
    // std::get throws if another section was selected, so this line checks the choice of lora as
    // well as the kept value 3.
    EXPECT_EQ(std::get<Config::lora>(config->payload_variant).hop_limit, 3u);
    // List elements are kept; members of objects inside lists are dropped too.
    json list = json::parse(R"({"a": [null, {"b": null, "c": 1}]})");
    // The null in the list stays because removing it would shift the elements after it. The null
    // under b is a member of an object, so it goes even though that object sits inside a list.
    drop_null_members(list);
    EXPECT_EQ(list, json::parse(R"({"a": [null, {"c": 1}]})"));
}

}  // namespace
}  // namespace vantrel::proto
