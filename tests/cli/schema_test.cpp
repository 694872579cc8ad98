// Setting paths in the generated schema tables, value texts, channel keys and flag names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/schema.h"
#include "json/json_text.h"

namespace vantrel::cli {
namespace {

// Checks how the command line finds a setting by its path, reads a typed text into a value for it,
// and turns channel key texts into bytes. find_setting supplies the field, and parse_setting_value
// then judges the text by that field's kind, so one text can be a value for one field and an error
// for another. lookup(), value_of() and psk() flatten results and errors into strings, which keeps
// the cases plain tables. read_cli_value is checked by itself, as it classifies a text with no
// field in view.
std::string lookup(std::string_view path) {
    auto f = find_setting(path);
    if (!f) return "none";
    // Indexed by the number of value_kind, so the names must stand in the order of its
    // enumerators; a kind inserted in the middle would shift the labels after it.
    static const char* kinds[] = {"Bool", "Integer", "Float", "Text", "Bytes", "Enum", "Group"};
    return f->kind + " " + f->display_path() + " " + kinds[static_cast<int>(f->value_kind)] +
           (f->is_list ? " list" : "") + (f->flags ? " flags" : "");
}

// Field names match in snake or camel case and come back in the schema's spelling, so
// lora.hopLimit is shown as lora.hop_limit. Section names must match exactly: LoRa.region finds
// nothing, though lora.Region does. A section alone isn't a setting. A path can go on below a
// field that is a group, so network.ipv4_config.ip is found and network.wifi_ssid.x isn't.
TEST(CliSchema, FindsSettingPaths) {
    const struct {
        const char* path;
        const char* found;
    } cases[] = {
        {"lora.region", "config lora.region Enum"},
        {"lora.Region", "config lora.region Enum"},
        {"lora.hopLimit", "config lora.hop_limit Integer"},
        {"LoRa.region", "none"},
        {"LORA.region", "none"},
        {"lora", "none"},
        {"", "none"},
        {"lora.", "none"},
        {"lora.nothing", "none"},
        {"network.ipv4_config", "config network.ipv4_config Group"},
        {"network.ipv4_config.ip", "config network.ipv4_config.ip Integer"},
        {"network.wifi_ssid.x", "none"},
        {"version.x", "none"},
        {"mqtt.enabled", "module mqtt.enabled Bool"},
        {"position.position_flags", "config position.position_flags Integer flags"},
        {"network.enabledProtocols", "config network.enabled_protocols Integer flags"},
        {"lora.override_frequency", "config lora.override_frequency Float"},
        {"security.public_key", "config security.public_key Bytes"},
        {"security.admin_key", "config security.admin_key Bytes list"},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup(c.path), c.found) << c.path;

    // Channel paths are typed without a section; the display path puts channel. in front.
    auto channel = find_channel_setting("module_settings.position_precision");
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->display_path(), "channel.module_settings.position_precision");
    EXPECT_EQ(channel->kind, "channel");
    EXPECT_TRUE(find_channel_setting("psk"));
    EXPECT_TRUE(find_channel_setting("uplinkEnabled"));
    EXPECT_FALSE(find_channel_setting(""));
    // The channel lookup doesn't fall back on the radio's sections, even for a path find_setting
    // knows.
    EXPECT_FALSE(find_channel_setting("lora.region"));

    const auto lora = section_field_names("lora");
    // The two entries read next must exist.
    ASSERT_GE(lora.size(), 2u);
    EXPECT_EQ(lora[0], "lora.use_preset");
    EXPECT_EQ(lora[1], "lora.modem_preset");
    EXPECT_FALSE(section_field_names("mqtt").empty());
    EXPECT_TRUE(section_field_names("nothing").empty());
}

// The value as JSON text, or "error: " and the message.
std::string value_of(std::string_view path, std::string_view text) {
    auto field = find_setting(path);
    if (!field) return "no field";
    auto v = parse_setting_value(*field, text);
    // Bytes come out as quoted base64, so in the cases "Crw=" is a byte value and not a text.
    return v ? json::json_to_text(*v) : "error: " + v.message();
}

// Flag names are combined: ALTITUDE is 1 and SPEED 512, giving 513; blanks and empty pieces around
// commas are dropped, so a lone comma gives 0. 0xABC has an odd number of digits and is read as
// the bytes 0A BC, base64 Crw=. Infinity and NaN become null, as JSON has no number for them. A
// text field keeps 0x41 and true as typed, while lora.hop_limit takes true as 1 but refuses 0x3,
// which counts as bytes.
TEST(CliSchema, ReadsValuesForTheirFields) {
    const struct {
        const char* path;
        const char* text;
        std::string expected;
    } cases[] = {
        {"lora.region", "US", "\"US\""},
        {"lora.region", "1", "\"US\""},
        {"lora.region", "99", "error: lora.region has no value numbered 99"},
        {"lora.region", "true",
         "error: lora.region can't be set to true (a name expected, got true/false)"},
        {"position.position_flags", "ALTITUDE,SPEED", "513"},
        {"position.position_flags", " ALTITUDE , SPEED ,", "513"},
        {"position.position_flags", "UNSET", "0"},
        {"position.position_flags", ",", "0"},
        {"position.position_flags", "5", "5"},
        {"position.position_flags", "altitude",
         "error: position.position_flags has no flag called altitude. Choices: UNSET, ALTITUDE, "
         "ALTITUDE_MSL, GEOIDAL_SEPARATION, DOP, HVDOP, SATINVIEW, SEQ_NO, TIMESTAMP, HEADING, "
         "SPEED"},
        {"bluetooth.enabled", "TRUE", "true"},
        {"bluetooth.enabled", "yes", "true"},
        {"bluetooth.enabled", "t", "true"},
        {"bluetooth.enabled", "1", "true"},
        {"bluetooth.enabled", "7", "true"},
        {"bluetooth.enabled", "no", "false"},
        {"bluetooth.enabled", "F", "false"},
        {"bluetooth.enabled", "0", "false"},
        {"bluetooth.enabled", "maybe",
         "error: bluetooth.enabled can't be set to maybe (true or false expected, got text)"},
        {"bluetooth.enabled", "ma\u202eybe\n",
         "error: bluetooth.enabled can't be set to ma\\xe2\\x80\\xaeybe\\n (true or false "
         "expected, got text)"},
        {"bluetooth.enabled", "1.5",
         "error: bluetooth.enabled can't be set to 1.5 (true or false expected, got a decimal "
         "number)"},
        {"lora.hop_limit", "1.5",
         "error: lora.hop_limit can't be set to 1.5 (a whole number expected, got a decimal "
         "number)"},
        {"lora.hop_limit", "true", "1"},
        {"lora.hop_limit", "-100",
         "error: lora.hop_limit must be a whole number from 0 to 7, not -100."},
        {"lora.hop_limit", "12",
         "error: lora.hop_limit must be a whole number from 0 to 7, not 12."},
        {"lora.hop_limit", "7", "7"},
        {"lora.tx_power", "31",
         "error: lora.tx_power must be a whole number from 0 to 30, not 31."},
        {"position.position_broadcast_secs", "4294967296",
         "error: position.position_broadcast_secs must be a whole number from 0 to 4294967295, "
         "not 4294967296."},
        {"position.position_broadcast_secs", "4294967295", "4294967295"},
        {"lora.hop_limit", "0x3",
         "error: lora.hop_limit can't be set to 0x3 (a whole number expected, got bytes)"},
        {"lora.override_frequency", "inf", "null"},
        {"lora.override_frequency", "NaN", "null"},
        {"lora.override_frequency", "3", "3.0"},
        {"lora.override_frequency", "869.525", "869.525"},
        {"lora.override_frequency", "no",
         "error: lora.override_frequency can't be set to no (a number expected, got true/false)"},
        {"security.public_key", "0xABC", "\"Crw=\""},
        {"security.public_key", "base64:AQ==", "\"AQ==\""},
        {"security.public_key", "", "\"\""},
        {"security.public_key", "hello",
         "error: security.public_key can't be set to hello (bytes (base64:\u2026 or 0x\u2026) "
         "expected, got text)"},
        {"security.public_key", "0xZZ",
         "error: security.public_key can't be set to 0xZZ (bytes (base64:\u2026 or 0x\u2026) "
         "expected, got text)"},
        {"network.wifi_ssid", "0x", "\"\""},
        {"network.wifi_ssid", "base64:", "\"\""},
        {"network.wifi_ssid", "", "\"\""},
        {"network.wifi_ssid", "0x41", "\"0x41\""},
        {"network.wifi_ssid", "true", "\"true\""},
        {"network.ipv4_config", "1",
         "error: network.ipv4_config is a group of settings; set its parts, e.g. "
         "network.ipv4_config.<field>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_of(c.path, c.text), c.expected) << c.path << " " << c.text;

    // Names sorted by byte, whatever the declaration order.
    const std::string choices = value_of("lora.region", "us");
    // Enum names are case-sensitive, so us fails though US is a value. Just the start of the list
    // is compared, so a name sorting after EU_433 can be added without touching this.
    EXPECT_TRUE(choices.starts_with(
        "error: lora.region does not have an enum called us. Choices are: ANZ, ANZ_433, BR_902, "
        "CN, EU_433"))
        << choices;
}

TEST(CliSchema, ReadsValueTextsByThemselves) {
    EXPECT_EQ(cli_value_rendering(read_cli_value("5")), "Int(5)");
    // The smallest signed 64-bit number is still an Int.
    EXPECT_EQ(cli_value_rendering(read_cli_value("-9223372036854775808")),
              "Int(-9223372036854775808)");
    // One more than the largest signed 64-bit number, so it becomes a Float instead of an error.
    EXPECT_EQ(cli_value_rendering(read_cli_value("9223372036854775808")),
              "Float(9.223372036854776e18)");
    EXPECT_EQ(cli_value_rendering(read_cli_value("yes")), "Bool(true)");
    EXPECT_EQ(cli_value_rendering(read_cli_value("1.5")), "Float(1.5)");
    EXPECT_EQ(cli_value_rendering(read_cli_value("-2e3")), "Float(-2000.0)");
    EXPECT_EQ(cli_value_rendering(read_cli_value(".5")), "Float(0.5)");
    EXPECT_EQ(cli_value_rendering(read_cli_value("NaN")), "Float(NaN)");
    EXPECT_EQ(cli_value_rendering(read_cli_value("hello")), "Str(hello)");
    // What follows 0x isn't hex digits, so the whole text stays a Str instead of failing.
    EXPECT_EQ(cli_value_rendering(read_cli_value("0x\u00e9")), "Str(0x\u00e9)");
    EXPECT_EQ(cli_value_rendering(read_cli_value("0xabc")), "Bytes(2 bytes)");
    // A single base64 character can't make a byte, so this stays text as well. parse_psk is
    // stricter and refuses base64 that doesn't decode.
    EXPECT_EQ(cli_value_rendering(read_cli_value("base64:A")), "Str(base64:A)");
}

std::string psk(std::string_view text) {
    auto key = parse_psk(text);
    if (!key) return "error: " + key.message();
    std::string out;
    // Each byte is written in decimal with a space after it, so the key of none, one zero byte,
    // reads "0 " and differs from an empty key.
    for (auto b : *key) out += std::to_string(b) + " ";
    return out;
}

// simpleN gives the single byte N + 1, so simple0 equals default and simple254 gives 255;
// simple255 stays at 255 instead of wrapping to 0, the byte of none. The words are case-sensitive:
// None is a text key made of its four letters. A text that reads as a number or true/false is
// refused, and the error shows how it was read, such as Int(5).
TEST(CliSchema, ReadsChannelKeys) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"none", "0 "},
        {"default", "1 "},
        {"simple0", "1 "},
        {"simple1", "2 "},
        {"simple+9", "10 "},
        {"simple254", "255 "},
        {"simple255", "255 "},
        {"simple256",
         "error: A key simpleN takes N from 0 to 255: number too large to fit in target type"},
        {"simple",
         "error: A key simpleN takes N from 0 to 255: cannot parse integer from empty string"},
        {"simple+", "error: A key simpleN takes N from 0 to 255: invalid digit found in string"},
        {"simple-1", "error: A key simpleN takes N from 0 to 255: invalid digit found in string"},
        {"simplex", "error: A key simpleN takes N from 0 to 255: invalid digit found in string"},
        {"0x0102", "1 2 "},
        {"base64:AQI=", "1 2 "},
        {"", ""},
        {"None", "78 111 110 101 "},
        {"5",
         "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not "
         "Int(5)"},
        {"true",
         "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not "
         "Bool(true)"},
        {"1.5",
         "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not "
         "Float(1.5)"},
        // Hex and base64 that do not decode are typing errors, never text keys.
        {"0xZZ",
         "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not "
         "0xZZ"},
        {"base64:AQ",
         "error: A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not "
         "base64:AQ"},
        // The placeholder of masked previews is never a key.
        {"<hidden>",
         "error: <hidden> stands for a key that the preview doesn't show; give the key itself "
         "(random, none, default, simpleN, base64:\u2026 or 0x\u2026)."},
    };
    for (const auto& c : cases) EXPECT_EQ(psk(c.text), c.expected) << c.text;

    auto a = parse_psk("random");
    auto b = parse_psk("random");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    // Two random keys of 32 bytes could be equal by chance, but the odds are negligible.
    EXPECT_NE(*a, *b);
}

TEST(CliSchema, NamesTheFlagsSet) {
    const auto flags = find_setting("position.position_flags")->flags;
    EXPECT_EQ(set_flag_names(flags, 513), (std::vector<std::string>{"ALTITUDE", "SPEED"}));
    // No bit set gives no names, not UNSET, though UNSET can be typed to mean 0.
    EXPECT_EQ(set_flag_names(flags, 0), std::vector<std::string>{});
    // Without a flag table there is nothing to name, whatever the number.
    EXPECT_EQ(set_flag_names(std::nullopt, 513), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::cli
