// Change sets turned into admin messages against a radio's current settings: merging, grouping,
// ordering, fixed-position rounding and the conversion texts.
#include "changes/admin_messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/json_parse.h"
#include "json/json_text.h"
#include "proto/json_write_records.h"

namespace vantrel::changes {
namespace {

using A = proto::AdminMessage;

ChangeSet changes(std::string_view text) {
    auto v = json::parse_json(text);
    EXPECT_TRUE(v.ok()) << text;
    auto set = change_set_from_json(v ? *v : Json());
    EXPECT_TRUE(set.ok()) << text;
    return set ? *set : ChangeSet{};
}

RadioSettings radio_with_lora() {
    RadioSettings s;
    proto::Config device;
    device.payload_variant.emplace<proto::Config::device>().node_info_broadcast_secs = 900;
    proto::Config lora;
    auto& l = lora.payload_variant.emplace<proto::Config::lora>();
    l.region = 3;
    l.hop_limit = 3;
    l.tx_power = 27;
    l.use_preset = true;
    s.config = {device, lora};
    proto::ModuleConfig mqtt;
    mqtt.payload_variant.emplace<proto::ModuleConfig::mqtt>().address = "mqtt.example";
    s.module_config = {mqtt};
    s.owner = proto::User{};
    s.owner->long_name = "Own Radio";
    s.owner->short_name = "OWN";
    s.owner->hw_model = 9;
    return s;
}

// One line per message: the variant and its record as JSON.
std::string describe(const A& m) {
    const auto& v = m.payload_variant;
    auto text = [](const Result<Json>& j) { return j ? json::json_to_text(*j) : j.message(); };
    if (const auto* u = std::get_if<A::set_owner>(&v))
        return "owner " + text(proto::user_to_json(*u));
    if (const auto* c = std::get_if<A::set_channel>(&v))
        return "channel " + text(proto::channel_to_json(*c));
    if (const auto* c = std::get_if<A::set_config>(&v))
        return "config " + text(proto::config_to_json(*c));
    if (const auto* c = std::get_if<A::set_module_config>(&v))
        return "module " + text(proto::module_config_to_json(*c));
    if (const auto* t = std::get_if<A::set_canned_message_module_messages>(&v))
        return "canned " + *t;
    if (const auto* t = std::get_if<A::set_ringtone_message>(&v)) return "ringtone " + *t;
    if (const auto* p = std::get_if<A::set_fixed_position>(&v))
        return "fixed " + std::to_string(p->latitude_i.value_or(-1)) + " " +
               std::to_string(p->longitude_i.value_or(-1)) + " " +
               (p->altitude ? std::to_string(*p->altitude) : "absent");
    if (v.index() == A::remove_fixed_position) return "remove fixed";
    return "other";
}

std::vector<std::string> convert(std::string_view text, const RadioSettings& current) {
    auto out = changes_to_admin_messages(changes(text), current);
    if (!out) return {"err " + out.message()};
    std::vector<std::string> lines;
    for (const auto& m : *out) lines.push_back(describe(m));
    return lines;
}

TEST(AdminMessages, MergesEachSectionIntoItsCurrentValue) {
    const RadioSettings radio = radio_with_lora();
    struct Case {
        std::string changes;
        RadioSettings current;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"[]", radio, {}},
        // two owner fields: one message, the rest of the owner kept
        {R"([{"kind":"owner","field":"long_name","value":"Base"},)"
         R"({"kind":"owner","field":"shortName","value":"BS"}])",
         radio,
         {R"(owner {"hwModel":"RAK4631","longName":"Base","shortName":"BS"})"}},
        {R"([{"kind":"owner","field":"is_licensed","value":true}])",
         RadioSettings{},
         {R"(owner {"isLicensed":true})"}},
        // snake and camel field names end as one field of one section
        {R"([{"kind":"config","section":"lora","field":"hop_limit","value":5},)"
         R"({"kind":"config","section":"lora","field":"txPower","value":20}])",
         radio,
         {R"(config {"lora":{"hopLimit":5,"region":"EU_868","txPower":20,"usePreset":true}})"}},
        {R"([{"kind":"config","section":"lora","field":"hop_limit","value":5}])",
         RadioSettings{},
         {R"(config {"lora":{"hopLimit":5}})"}},
        // a whole section drops the earlier field change; a later one applies on top
        {R"([{"kind":"config","section":"lora","field":"hop_limit","value":5},)"
         R"({"kind":"configSection","section":"lora","value":{"region":"US"}},)"
         R"({"kind":"config","section":"lora","field":"tx_power","value":7}])",
         radio,
         {R"(config {"lora":{"region":"US","txPower":7}})"}},
        // a section that is not an object takes no field change
        {R"([{"kind":"moduleSection","section":"mqtt","value":null},)"
         R"({"kind":"module","section":"mqtt","field":"enabled","value":true}])",
         radio,
         {"module {}"}},
        {R"([{"kind":"module","section":"mqtt","field":"enabled","value":true}])",
         radio,
         {R"(module {"mqtt":{"address":"mqtt.example","enabled":true}})"}},
        // names are grouped as given: "deviceUi" sorts before "device_ui"
        {R"([{"kind":"configSection","section":"device_ui","value":{"screenBrightness":1}},)"
         R"({"kind":"configSection","section":"deviceUi","value":{"screenBrightness":2}}])",
         radio,
         {R"(config {"deviceUi":{"screenBrightness":2}})",
          R"(config {"deviceUi":{"screenBrightness":1}})"}},
        // the order: owner, channels by slot, sections by name, modules, then direct messages
        {R"([{"kind":"ringtone","value":"r"},)"
         R"({"kind":"module","section":"telemetry","field":"device_update_interval","value":60},)"
         R"({"kind":"config","section":"position","field":"fixed_position","value":true},)"
         R"({"kind":"config","section":"lora","field":"hop_limit","value":4},)"
         R"({"kind":"config","section":"device","field":"role","value":"ROUTER"},)"
         R"({"kind":"channel","channel":{"index":2,"role":"SECONDARY"}},)"
         R"({"kind":"cannedMessages","value":"a|b"},)"
         R"({"kind":"channel","channel":{"index":1,"role":"SECONDARY"}},)"
         R"({"kind":"channel","channel":{"index":1,"role":"DISABLED"}},)"
         R"({"kind":"channel","channel":{"role":"PRIMARY"}},)"
         R"({"kind":"removeFixedPosition"},)"
         R"({"kind":"owner","field":"longName","value":"X"}])",
         radio,
         {R"(owner {"hwModel":"RAK4631","longName":"X","shortName":"OWN"})",
          R"(channel {"role":"PRIMARY"})", R"(channel {"index":1})",
          R"(channel {"index":2,"role":"SECONDARY"})",
          R"(config {"device":{"nodeInfoBroadcastSecs":900,"role":"ROUTER"}})",
          R"(config {"lora":{"hopLimit":4,"region":"EU_868","txPower":27,"usePreset":true}})",
          R"(config {"position":{"fixedPosition":true}})",
          R"(module {"telemetry":{"deviceUpdateInterval":60}})", "ringtone r", "canned a|b",
          "remove fixed"}},
        // halves away from zero, saturated, the altitude always present
        {R"([{"kind":"fixedPosition","lat":0.00000015,"lon":-0.00000025,"alt":34},)"
         R"({"kind":"fixedPosition","lat":1000,"lon":-1000,"alt":0}])",
         radio,
         {"fixed 2 -3 34", "fixed 2147483647 -2147483648 0"}},
        // the readers' texts, with the record named
        {R"([{"kind":"owner","field":"longName","value":5}])",
         radio,
         {"err Owner: invalid type: integer `5`, expected a string"}},
        {R"([{"kind":"channel","channel":{"index":1,"role":"MAIN"}}])",
         radio,
         {"err Channel: unknown variant `MAIN`, expected one of `DISABLED`, `PRIMARY`, "
          "`SECONDARY`"}},
        {R"([{"kind":"owner","field":"longName","value":"fine"},)"
         R"({"kind":"config","section":"lora","field":"use_preset","value":"yes"}])",
         radio,
         {"err lora: invalid type: string \"yes\", expected a boolean"}},
        // values outside the field's range are refused with the range, before any message
        {R"([{"kind":"config","section":"lora","field":"hop_limit","value":-3}])",
         radio,
         {"err lora.hop_limit must be a whole number from 0 to 7, not -3."}},
        {R"([{"kind":"config","section":"lora","field":"hopLimit","value":9}])",
         radio,
         {"err lora.hop_limit must be a whole number from 0 to 7, not 9."}},
        {R"([{"kind":"config","section":"lora","field":"hop_limit","value":7}])",
         RadioSettings{},
         {R"(config {"lora":{"hopLimit":7}})"}},
        {R"([{"kind":"config","section":"device","field":"node_info_broadcast_secs","value":-1}])",
         radio,
         {"err device.node_info_broadcast_secs must be a whole number from 0 to 4294967295, "
          "not -1."}},
        {R"([{"kind":"config","section":"lora","field":"ignore_incoming","value":[1,-2]}])",
         radio,
         {"err lora.ignore_incoming must be a whole number from 0 to 4294967295, not -2."}},
        {R"([{"kind":"module","section":"ambientLighting","field":"red","value":"256"}])",
         radio,
         {"err ambient_lighting.red must be a whole number from 0 to 255, not 256."}},
        {R"([{"kind":"config","section":"lora","field":"tx_power","value":2.5}])",
         radio,
         {"err lora.tx_power must be a whole number from 0 to 30, not 2.5."}},
    };
    for (const auto& c : cases) EXPECT_EQ(convert(c.changes, c.current), c.out) << c.changes;
}

// A newer radio reports numbers our tables lack (a role, a region, a board): a change of another
// field keeps them as the radio holds them, while the value a change gives, in a field or a
// whole section, is still checked.
TEST(AdminMessages, NumbersTheSchemaLacksStayAsTheRadioHoldsThem) {
    RadioSettings radio = radio_with_lora();
    std::get<proto::Config::device>(radio.config[0].payload_variant).role = 18;
    std::get<proto::Config::lora>(radio.config[1].payload_variant).region = 99;
    radio.owner->hw_model = 4000;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"([{"kind":"config","section":"device","field":"node_info_broadcast_secs","value":60}])",
         {R"(config {"device":{"nodeInfoBroadcastSecs":60,"role":18}})"}},
        {R"([{"kind":"config","section":"lora","field":"hop_limit","value":5}])",
         {R"(config {"lora":{"hopLimit":5,"region":99,"txPower":27,"usePreset":true}})"}},
        {R"([{"kind":"owner","field":"long_name","value":"Base"}])",
         {R"(owner {"hwModel":4000,"longName":"Base","shortName":"OWN"})"}},
        // a whole section as the radio holds it, with one field changed (a restore)
        {R"([{"kind":"configSection","section":"lora","value":{"hopLimit":6,"region":99}}])",
         {R"(config {"lora":{"hopLimit":6,"region":99}})"}},
        // what a change puts in is checked against the schema
        {R"([{"kind":"config","section":"device","field":"role","value":19}])",
         {"err device: invalid value: integer `19`, expected one of: [\"CLIENT\", "
          "\"CLIENT_MUTE\", \"ROUTER\", \"ROUTER_CLIENT\", \"REPEATER\", \"TRACKER\", "
          "\"SENSOR\", \"TAK\", \"CLIENT_HIDDEN\", \"LOST_AND_FOUND\", \"TAK_TRACKER\", "
          "\"ROUTER_LATE\", \"CLIENT_BASE\"]"}},
        // a whole section too: a number the radio doesn't hold in that field is refused
        {R"([{"kind":"configSection","section":"display","value":{"displaymode":9}}])",
         {"err display: invalid value: integer `9`, expected one of: [\"DEFAULT\", "
          "\"TWOCOLOR\", \"INVERTED\", \"COLOR\"]"}},
    };
    for (const auto& [text, out] : cases) EXPECT_EQ(convert(text, radio), out) << text;
}

TEST(AdminMessages, ChannelSlotOfOddIndexes) {
    // A fraction, a text, a huge integer and a missing index all count as slot 0: the last wins.
    const auto out =
        convert(R"([{"kind":"channel","channel":{"index":3,"role":"SECONDARY"}},)"
                R"({"kind":"channel","channel":{"index":18446744073709551615,"role":"DISABLED"}},)"
                R"({"kind":"channel","channel":{"index":"2"}},)"
                R"({"kind":"channel","channel":{"role":"PRIMARY","settings":{"name":"Home"}}}])",
                RadioSettings{});
    EXPECT_EQ(out,
              (std::vector<std::string>{R"(channel {"role":"PRIMARY","settings":{"name":"Home"}})",
                                        R"(channel {"index":3,"role":"SECONDARY"})"}));
}

TEST(AdminMessages, DegreesToRadioUnits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(degrees_to_e7(52.52), 525200000);
    EXPECT_EQ(degrees_to_e7(-13.40505), -134050500);
    EXPECT_EQ(degrees_to_e7(nan), 0);
    EXPECT_EQ(degrees_to_e7(inf), 2147483647);
    EXPECT_EQ(degrees_to_e7(-inf), -2147483648);
    EXPECT_EQ(degrees_to_e7(214.7483647), 2147483647);
}

}  // namespace
}  // namespace vantrel::changes
