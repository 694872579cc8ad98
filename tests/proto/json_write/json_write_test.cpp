// Goldens of the protocol JSON writer: the presence matrix, the two float layouts, enumeration
// numbers our tables lack (written, or refused) and the text forms.
#include "proto/json_write.h"
#include "proto/json_write_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/codec.h"

namespace vantrel::proto {
namespace {

// JSON has no spelling for NaN. The goldens expect null for it in both back ends, whether it is a
// plain field, a field with its own presence or an element of a list.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tree as the interface sees it (byte-sorted keys, tree float layout).
std::string tree(const Result<Json>& r) {
    // A failure becomes a string with a fixed prefix, so one EXPECT_EQ can check a result or a
    // refusal. No valid JSON text begins with this prefix, so the two cannot be mistaken for each
    // other.
    if (!r) return "error: " + r.message();
    return json::json_to_text(*r);
}

// Runs the direct text back end on a record, which its type alone connects to its description
// through info_of. By default a number without a name is written as a number; the refusal tests
// must pass UnknownEnums::refuse themselves.
template <class T>
std::string text(const T& record, JsonStyle style = JsonStyle::Compact,
                 UnknownEnums unknown = UnknownEnums::number) {
    std::string out;
    Status st = message_to_json_text(info_of<T>(), &record, out, style, unknown);
    // On failure the content of out is dropped and the message returned, so this helper cannot
    // show what a failed call leaves in the buffer. MetadataForms checks that with a direct call.
    return st ? out : "error: " + st.message();
}

// Both back ends of one record.
template <class T>
void expect_forms(const T& record, const std::string& tree_form, const std::string& text_form) {
    // The two goldens of a record differ in two ways. The tree sorts its keys and widens a float
    // to double, so 4.1f reads 4.099999904632568; the text keeps declaration order and the short
    // float digits, 4.1.
    EXPECT_EQ(tree(to_json(record)), tree_form);
    EXPECT_EQ(text(record), text_form);
}

// Shows that choosing a payload is what gets it written, not its value: 0, false and an empty
// message appear once chosen. A record with nothing chosen and nothing set is just {}.
TEST(JsonWrite, FromRadioItems) {
    FromRadio none;
    FromRadio id;
    id.id = 7;
    FromRadio complete;
    // The emplace matters here, because the variant's active member carries the presence. The zero
    // alone would look the same as a field that was not set.
    complete.payload_variant.emplace<FromRadio::config_complete_id>(0u);
    FromRadio rebooted;
    rebooted.payload_variant.emplace<FromRadio::rebooted>(false);
    FromRadio ui;
    ui.payload_variant.emplace<FromRadio::deviceuiConfig>();
    const std::pair<FromRadio, const char*> cases[] = {
        {none, "{}"},
        {id, R"({"id":7})"},
        {complete, R"({"configCompleteId":0})"},
        {rebooted, R"({"rebooted":false})"},
        {ui, R"({"deviceuiConfig":{}})"},
    };
    // With at most one key per object and no floats, key order and number layout cannot differ, so
    // one golden serves both back ends.
    for (const auto& [item, form] : cases) expect_forms(item, form, form);
}

TEST(JsonWrite, PacketPresence) {
    ZoziPacket p;
    p.to = 4294967295u;
    // rx_time and rx_rssi record their presence apart from their value, so a zero that was
    // assigned is written. A plain field such as from is left out at zero.
    p.rx_time = 0;
    p.rx_rssi = 0;
    // rx_snr is a plain float, left out when it equals zero. NaN compares unequal to zero, so the
    // field stays in and is written as null.
    p.rx_snr = kNaN;
    // The chosen but empty byte string is written as "", the base64 form of no bytes.
    p.payload_variant.emplace<ZoziPacket::encrypted>();
    expect_forms(p, R"({"encrypted":"","rxRssi":0,"rxSnr":null,"rxTime":0,"to":4294967295})",
                 R"({"to":4294967295,"rxTime":0,"rxSnr":null,"rxRssi":0,"encrypted":""})");

    ZoziPacket text_message;
    // The sign is not looked at: -0.0f == 0.0f holds, so the key is missing from both goldens
    // below.
    text_message.rx_snr = -0.0f;  // counts as zero
    auto& data = text_message.payload_variant.emplace<ZoziPacket::decoded>();
    data.portnum = 1;
    // Three bytes fill one base64 group exactly, which is why "aGkh" carries no padding.
    data.payload = {'h', 'i', '!'};
    data.bitfield = 0;
    expect_forms(text_message,
                 R"({"decoded":{"bitfield":0,"payload":"aGkh","portnum":"TEXT_MESSAGE_APP"}})",
                 R"({"decoded":{"portnum":"TEXT_MESSAGE_APP","payload":"aGkh","bitfield":0}})");

    ZoziPacket empty_decoded;
    // The zero portnum inside is a plain field and is dropped, so the message is {} rather than an
    // object naming port 0.
    empty_decoded.payload_variant.emplace<ZoziPacket::decoded>();
    expect_forms(empty_decoded, R"({"decoded":{}})", R"({"decoded":{}})");
}

// Takes each packet through both back ends, once with the default handling, which writes the bare
// number, and once with refusal, which must give the same message from both.
TEST(JsonWrite, UndefinedEnumerationsAreNumbersOrRefused) {
    // Builds a packet with from set to 1, so that every golden also holds an ordinary field beside
    // the undefined number and shows that the rest of the record is still written.
    auto packet = [](auto change) {
        ZoziPacket p;
        p.from = 1;
        change(p);
        return p;
    };
    struct Case {
        ZoziPacket packet;
        const char* written;  // the tree form, numbers for what the tables lack
        const char* error;    // refused
    };
    const Case cases[] = {
        {packet(
             [](ZoziPacket& p) { p.payload_variant.emplace<ZoziPacket::decoded>().portnum = 300; }),
         R"({"decoded":{"portnum":300},"from":1})", "Invalid variant 300"},
        {packet(
             [](ZoziPacket& p) { p.payload_variant.emplace<ZoziPacket::decoded>().portnum = 14; }),
         R"({"decoded":{"portnum":14},"from":1})", "Invalid variant 14"},
        {packet([](ZoziPacket& p) { p.priority = 65; }), R"({"from":1,"priority":65})",
         "Invalid variant 65"},
        {packet([](ZoziPacket& p) { p.transport_mechanism = 9; }),
         R"({"from":1,"transportMechanism":9})", "Invalid variant 9"},
        {packet([](ZoziPacket& p) { p.slot_parity = 3; }), R"({"from":1,"slotParity":3})",
         "Invalid variant 3"},
        {packet([](ZoziPacket& p) { p.delayed = -1; }), R"({"delayed":-1,"from":1})",
         "Invalid variant -1"},
        // Refused, the first undefined number in declaration order decides: priority before
        // the payload.
        {packet([](ZoziPacket& p) {
             // This is assigned first but is not the number reported. The refusal follows the
             // order of the fields in the record, so 65 is named here and not 300 or 4.
             p.payload_variant.emplace<ZoziPacket::decoded>().portnum = 300;
             p.priority = 65;
             p.ack_proof_status = 4;
         }),
         R"({"ackProofStatus":4,"decoded":{"portnum":300},"from":1,"priority":65})",
         "Invalid variant 65"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(tree(to_json(c.packet)), c.written);
        // Parsing the text brings it into the sorted tree form, so the same golden checks both
        // back ends although their key order differs.
        EXPECT_EQ(tree(Json::parse(text(c.packet))), c.written);
        FromRadio item;
        item.id = 3;
        // Assigning a packet to the variant selects its packet member by type. The event must then
        // hold the same object under "packet", next to the item's id.
        item.payload_variant = c.packet;
        auto event = from_radio_to_json(item);
        ASSERT_TRUE(event);
        EXPECT_EQ(tree((*event)["packet"]), c.written);

        // The expected string is built with the prefix that tree() and text() put before a
        // message, so both can be compared with it directly.
        const std::string expected = std::string("error: ") + c.error;
        EXPECT_EQ(tree(to_json(c.packet, UnknownEnums::refuse)), expected);
        EXPECT_EQ(text(c.packet, JsonStyle::Compact, UnknownEnums::refuse), expected);
    }
}

TEST(JsonWrite, NodesAndBoardTypes) {
    NodeInfo node;
    node.num = 9;
    // A node heard directly has zero hops, which differs from not knowing the distance. The field
    // has its own presence, so the 0 is written.
    node.hops_away = 0;
    // -7.25 is exact in binary, so widening it to double adds no digits and both layouts agree,
    // unlike the voltage below.
    node.snr = -7.25f;
    node.user.emplace().hw_model = 255;
    node.user->is_unmessagable = false;
    // 4.1f has no exact binary form. Widened to double it prints as 4.099999904632568 in the tree,
    // while the text back end prints 4.1.
    node.device_metrics.emplace().voltage = 4.1f;
    node.position.emplace().latitude_i = 0;
    expect_forms(node,
                 R"({"deviceMetrics":{"voltage":4.099999904632568},"hopsAway":0,"num":9,)"
                 R"("position":{"latitudeI":0},"snr":-7.25,)"
                 R"("user":{"hwModel":"PRIVATE_HW","isUnmessagable":false}})",
                 R"({"num":9,"user":{"hwModel":"PRIVATE_HW","isUnmessagable":false},)"
                 R"("position":{"latitudeI":0},"snr":-7.25,"deviceMetrics":{"voltage":4.1},)"
                 R"("hopsAway":0})");

    // Board numbers with and without a name, among them one above 255 and a negative one. Only 9
    // has a name here; the other three must come out as they are, sign included.
    const std::pair<std::int32_t, const char*> boards[] = {
        {9, R"({"user":{"hwModel":"RAK4631"}})"},
        {153, R"({"user":{"hwModel":153}})"},
        {300, R"({"user":{"hwModel":300}})"},
        {-2, R"({"user":{"hwModel":-2}})"},
    };
    for (const auto& [board, form] : boards) {
        NodeInfo n;
        n.user.emplace().hw_model = board;
        EXPECT_EQ(tree(node_info_to_json(n)), form);
    }

    // A node on newer hardware is written with its board's number, whatever else it holds.
    NodeInfo newer;
    newer.num = 5;
    newer.user.emplace().hw_model = 250;
    newer.user->long_name = "Base";
    // The role has no name either. Two undefined numbers in one user are both written, and the
    // name beside them is kept.
    newer.user->role = 13;
    EXPECT_EQ(tree(node_info_to_json(newer)),
              R"({"num":5,"user":{"hwModel":250,"longName":"Base","role":13}})");
    EXPECT_EQ(tree(user_to_json(*newer.user)), R"({"hwModel":250,"longName":"Base","role":13})");

    Position bad;
    // The two source fields use different name tables: 4 has no name as a location source but is
    // ALT_BAROMETRIC as an altitude source.
    bad.location_source = 4;
    EXPECT_EQ(tree(to_json(bad)), R"({"locationSource":4})");
    // Back at zero, the plain field disappears, so the next golden holds the altitude source
    // alone.
    bad.location_source = 0;
    bad.altitude_source = 4;
    EXPECT_EQ(tree(to_json(bad)), R"({"altitudeSource":"ALT_BAROMETRIC"})");
}

TEST(JsonWrite, Telemetry) {
    Telemetry env;
    auto& e = env.variant.emplace<Telemetry::environment_metrics>();
    // This temperature has its own presence, so zero degrees is written, and as 0.0 to keep it a
    // float. Compare air_util_tx below, a plain float that vanishes at zero.
    e.temperature = 0.0f;
    // A NaN element becomes null in its place instead of being dropped, so the readings after it
    // keep their index.
    e.one_wire_temperature = {21.5f, kNaN, 19.0f};
    e.voltage = 3.3f;
    std::string out = "Telemetry: ";
    // The text is appended: the label already in the string must survive in front of the object.
    telemetry_to_json_text(env, out);
    EXPECT_EQ(out, R"(Telemetry: {"environmentMetrics":{"temperature":0.0,"voltage":3.3,)"
                   R"("oneWireTemperature":[21.5,null,19.0]}})");
    EXPECT_EQ(json::json_to_text(telemetry_to_json(env)),
              R"({"environmentMetrics":{"oneWireTemperature":[21.5,null,19.0],)"
              R"("temperature":0.0,"voltage":3.299999952316284}})");

    Telemetry host;
    host.time = 1700000000;
    auto& h = host.variant.emplace<Telemetry::host_metrics>();
    // 64-bit integers are written as JSON strings. This value is far above 2^53, where readers
    // that keep numbers as doubles start to lose digits.
    h.freemem_bytes = std::numeric_limits<std::uint64_t>::max();
    // Zero is written, again as the string "0", because the field has its own presence. The empty
    // user_string below is kept for the same reason.
    h.diskfree2_bytes = 0;
    h.user_string = "";
    // The call appends, so the previous record's text must be removed before the string is used
    // again.
    out.clear();
    telemetry_to_json_text(host, out);
    EXPECT_EQ(out, R"({"time":1700000000,"hostMetrics":{"freememBytes":"18446744073709551615",)"
                   R"("diskfree2Bytes":"0","userString":""}})");
    EXPECT_EQ(json::json_to_text(telemetry_to_json(host)),
              R"({"hostMetrics":{"diskfree2Bytes":"0","freememBytes":"18446744073709551615",)"
              R"("userString":""},"time":1700000000})");

    Telemetry stats;
    auto& s = stats.variant.emplace<Telemetry::local_stats>();
    // Two plain floats side by side: NaN is not equal to zero and becomes null, while the 0.0 on
    // the next line is left out.
    s.channel_utilization = kNaN;
    s.air_util_tx = 0.0f;
    s.noise_floor = -90;
    out.clear();
    telemetry_to_json_text(stats, out);
    EXPECT_EQ(out, R"({"localStats":{"channelUtilization":null,"noiseFloor":-90}})");
}

TEST(JsonWrite, MetadataForms) {
    DeviceMetadata m;
    m.firmware_version = "2.8.0";
    m.hasBluetooth = true;
    // The pretty form puts each member on its own line, indented by two spaces per level, with a
    // space after the colon.
    auto pretty = device_metadata_to_pretty_json(m);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, "{\n  \"firmwareVersion\": \"2.8.0\",\n  \"hasBluetooth\": true\n}");

    m.display.emplace().width = 128;
    m.role = 2;
    pretty = device_metadata_to_pretty_json(m);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty,
              "{\n  \"firmwareVersion\": \"2.8.0\",\n  \"hasBluetooth\": true,\n  \"role\": "
              "\"ROUTER\",\n  \"display\": {\n    \"width\": 128\n  }\n}");

    DeviceMetadata empty_display;
    // An empty object stays {} on one line even in the pretty form.
    empty_display.display.emplace();
    EXPECT_EQ(device_metadata_to_pretty_json(empty_display).value(), "{\n  \"display\": {}\n}");
    EXPECT_EQ(device_metadata_to_pretty_json(DeviceMetadata{}).value(), "{}");
    // A missing record is written as null, while a record at its defaults, one line up, is {}. A
    // reader can therefore tell the two apart.
    EXPECT_EQ(device_metadata_to_pretty_json(std::nullopt).value(), "null");
    EXPECT_EQ(my_node_info_to_json_text(std::nullopt).value(), "null");

    std::string out = "Metadata: ";
    ASSERT_TRUE(device_metadata_to_json_text(m, out));
    EXPECT_EQ(out, R"(Metadata: {"firmwareVersion":"2.8.0","hasBluetooth":true,"role":"ROUTER",)"
                   R"("display":{"width":128}})");

    // 6 has no name as a panel class. The convenience call writes it as a number and succeeds; the
    // same record is refused further down.
    m.display->panel_class = 6;
    out = "Metadata: ";
    ASSERT_TRUE(device_metadata_to_json_text(m, out));
    EXPECT_EQ(out, R"(Metadata: {"firmwareVersion":"2.8.0","hasBluetooth":true,"role":"ROUTER",)"
                   R"("display":{"width":128,"panelClass":6}})");
    // A refusal leaves the caller's buffer as it was at entry.
    out = "Metadata: ";
    Status st = message_to_json_text(info_of<DeviceMetadata>(), &m, out, JsonStyle::Compact,
                                     UnknownEnums::refuse);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), "Invalid variant 6");
    EXPECT_EQ(out, "Metadata: ");

    MyNodeInfo mine;
    mine.firmware_edition = 127;
    // One byte needs two padding characters, giving "AQ==".
    mine.device_id = {1};
    EXPECT_EQ(my_node_info_to_json_text(mine).value(),
              R"({"deviceId":"AQ==","firmwareEdition":"DIY_EDITION"})");
    mine.firmware_edition = 2;
    EXPECT_EQ(my_node_info_to_json_text(mine).value(),
              R"({"deviceId":"AQ==","firmwareEdition":2})");
}

TEST(JsonWrite, LoraSectionOrderAndFloats) {
    Config c;
    auto& lora = c.payload_variant.emplace<Config::lora>();
    lora.use_preset = true;
    // Preset 0 is a plain field at zero, so it is missing from both goldens. The beacon's preset
    // in SettingsLists has its own presence and is written at 0, by name.
    lora.modem_preset = 0;
    lora.region = 3;
    lora.hop_limit = 3;
    lora.tx_enabled = true;
    lora.tx_power = 27;
    expect_forms(c,
                 R"({"lora":{"hopLimit":3,"region":"EU_868","txEnabled":true,"txPower":27,)"
                 R"("usePreset":true}})",
                 R"({"lora":{"usePreset":true,"region":"EU_868","hopLimit":3,"txEnabled":true,)"
                 R"("txPower":27}})");

    // The section is written on its own here, so its fields stand at the top level without the
    // "lora" key around them.
    Config_LoRaConfig f;
    f.tx_power = -5;
    f.frequency_offset = 0.1f;
    f.override_frequency = 869.525f;
    // List elements are written as unsigned numbers up to 4294967295; 32-bit values are not turned
    // into strings as 64-bit ones are.
    f.ignore_incoming = {1, 4294967295u};
    expect_forms(f,
                 R"({"frequencyOffset":0.10000000149011612,"ignoreIncoming":[1,4294967295],)"
                 R"("overrideFrequency":869.5250244140625,"txPower":-5})",
                 R"({"frequencyOffset":0.1,"txPower":-5,"overrideFrequency":869.525,)"
                 R"("ignoreIncoming":[1,4294967295]})");

    Config power;
    auto& p = power.payload_variant.emplace<Config::power>();
    p.adc_multiplier_override = kNaN;
    // A small value still comes out as the string "5": the field's type decides the form, not its
    // size.
    p.powermon_enables = 5;
    expect_forms(power, R"({"power":{"adcMultiplierOverride":null,"powermonEnables":"5"}})",
                 R"({"power":{"adcMultiplierOverride":null,"powermonEnables":"5"}})");
}

TEST(JsonWrite, SettingsLists) {
    // Gives each list a fresh string, so the goldens below hold the array alone.
    auto list = [](std::vector<Config> configs) {
        std::string out;
        Status st = configs_to_json_text(configs, out);
        return st ? out : "error: " + st.message();
    };
    Config session;
    session.payload_variant.emplace<Config::sessionkey>();
    Config bluetooth;
    bluetooth.payload_variant.emplace<Config::bluetooth>();
    Config device;
    device.payload_variant.emplace<Config::device>().role = 12;
    Config display;
    display.payload_variant.emplace<Config::display>().gps_format = 1;
    EXPECT_EQ(list({}), "[]");
    // A configuration without a section still takes its place in the array as {}, so the array is
    // as long as the input.
    EXPECT_EQ(list({Config{}}), "[{}]");
    EXPECT_EQ(list({Config{}, Config{}}), "[{},{}]");
    EXPECT_EQ(list({session, bluetooth}), R"([{"sessionkey":{}},{"bluetooth":{}}])");
    EXPECT_EQ(list({device}), R"([{"device":{"role":"CLIENT_BASE"}}])");
    EXPECT_EQ(list({device, display}),
              R"([{"device":{"role":"CLIENT_BASE"}},{"display":{"gpsFormat":1}}])");

    std::string out;

    ModuleConfig beacon;
    auto& b = beacon.payload_variant.emplace<ModuleConfig::zozi_beacon>();
    // This field has its own presence, so 0 is written, and under its name LONG_FAST.
    b.broadcast_offer_preset = 0;
    // The quote in the name must come out escaped, or it would end the JSON string early.
    b.broadcast_offer_channel.emplace().name = "a\"b";
    b.broadcast_offer_channel->uplink_enabled = true;
    b.broadcast_targets.emplace_back().channel_index = 0;
    ModuleConfig canned;
    canned.payload_variant.emplace<ModuleConfig::canned_message>().inputbroker_event_cw = 10;
    const ModuleConfig modules[] = {beacon, canned};
    out.clear();
    ASSERT_TRUE(module_configs_to_json_text(modules, out));
    EXPECT_EQ(out,
              R"([{"zoziBeacon":{"broadcastOfferChannel":{"name":"a\"b","uplinkEnabled":true},)"
              R"("broadcastOfferPreset":"LONG_FAST","broadcastTargets":[{"channelIndex":0}]}},)"
              R"({"cannedMessage":{"inputbrokerEventCw":"SELECT"}}])");
    // 11 is just past SELECT, which is 10, and has no name here, so the number is written.
    std::get<ModuleConfig::canned_message>(canned.payload_variant).inputbroker_event_cw = 11;
    const ModuleConfig newer_modules[] = {canned};
    // The x shows that the array is appended to what the caller's string already holds.
    out = "x";
    ASSERT_TRUE(module_configs_to_json_text(newer_modules, out));
    EXPECT_EQ(out, R"(x[{"cannedMessage":{"inputbrokerEventCw":11}}])");
}

TEST(JsonWrite, FailureInsideAnOuterWriterRestoresIt) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("ok");
    w.u32(1);
    // The key is out and its value is still owed when the nested message starts. A failure must
    // leave the writer in exactly this state.
    w.key("section");
    Config display;
    // 2 has no name as a GPS format, so the refusal comes from inside the nested section, two
    // objects deep in the output.
    display.payload_variant.emplace<Config::display>().gps_format = 2;
    EXPECT_FALSE(message_to_json_text(info_of<Config>(), &display, w, UnknownEnums::refuse));
    // Had the failed section left text or open objects behind, this null and the closing brace
    // would not give the golden below.
    w.null();  // the writer is back where the failed value would have gone
    w.end_object();
    EXPECT_EQ(out, R"({"ok":1,"section":null})");
}

TEST(JsonWrite, ChannelsAndSettingsObjects) {
    Channel primary;
    primary.role = 1;
    primary.settings.emplace().psk = {0x01};
    primary.settings->id = 4294967295u;
    // A nested message that is present but empty is written as {}, not left out.
    primary.settings->module_settings.emplace();
    EXPECT_EQ(
        tree(channel_to_json(primary)),
        R"({"role":"PRIMARY","settings":{"id":4294967295,"moduleSettings":{},"psk":"AQ=="}})");
    Channel bad;
    bad.role = 3;
    EXPECT_EQ(tree(channel_to_json(bad)), R"({"role":3})");

    std::string out;
    JsonWriter w(out);
    // This form writes into a writer the caller owns, so the object can be placed inside a larger
    // document.
    channel_settings_to_json_text(ChannelSettings{}, w);
    EXPECT_EQ(out, "{}");

    DeviceUIConfig ui;
    ui.language = 22;
    EXPECT_EQ(tree(to_json(ui)), R"({"language":22})");
    // 30 has a name although 22, used above, has none.
    ui.language = 30;
    ui.map_data.emplace().home.emplace();
    EXPECT_EQ(tree(to_json(ui)), R"({"language":"SIMPLIFIED_CHINESE","mapData":{"home":{}}})");

    LocalConfig local;
    local.version = 3;
    EXPECT_EQ(tree(local_config_to_json(local)), R"({"version":3})");
    EXPECT_EQ(tree(local_config_to_json(LocalConfig{})), "{}");
}

// The setter takes a setting name in snake case or camel case and stores it under the camel case
// key.
TEST(JsonWrite, ObjectSet) {
    Json section = Json::parse(R"({"hop_limit":1,"hopLimit":2,"region":"US"})");
    // Both spellings are in the section. After the call only hopLimit is left, with 5 in place of
    // 2, so no stale value stays under the old spelling.
    ASSERT_TRUE(json::json_object_set(section, "hop_limit", 5));
    EXPECT_EQ(json::json_to_text(section), R"({"hopLimit":5,"region":"US"})");
    ASSERT_TRUE(json::json_object_set(section, "txPower", -3));
    EXPECT_EQ(section["txPower"], -3);

    // An array, a number and null are refused alike; null is not turned into an object. The loop
    // variable is a copy, as the setter needs something it may change.
    for (Json target : {Json::array({1}), Json(4), Json()}) {
        const Json before = target;
        Status st = json::json_object_set(target, "hop_limit", 5);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.message(),
                  "The setting hopLimit cannot be changed because its section is not a JSON "
                  "object.");
        // A refusal must leave the target untouched.
        EXPECT_EQ(target, before);
    }
}

}  // namespace
}  // namespace vantrel::proto
