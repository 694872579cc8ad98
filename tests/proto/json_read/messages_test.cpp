// The administration, sensor, packet, position and waypoint readers, with the message texts.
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

using json_cases::kI32Mismatch;
using json_cases::kU32Mismatch;

// Feeds small JSON texts to the message readers and compares each result with a whole record or an
// exact error text. Each table goes through expect_reads, which parses the text into a tree and
// calls the reader given after the table. Parsing sorts an object's keys, so duplicate and oneof
// rows depend on sorted order, not on the order in the text. The last test checks the path of the
// refused field instead. The admin helper builds expected oneof values by member index, so members
// holding the same C++ type stay distinct.
template <std::size_t Member, class V>
AdminMessage admin(V value) {
    AdminMessage m;
    m.payload_variant.emplace<Member>(std::move(value));
    return m;
}

// A null oneof member leaves the oneof free for a later key, but once a member is set, any further
// member key is refused, null or not. With rebootSeconds 5 and sensorConfig null, rebootSeconds
// sorts first and sets the oneof, so sensorConfig is reported as the duplicate. With rebootSeconds
// null and sensorConfig {}, the first key sets nothing and the second is accepted. Key matching is
// case-sensitive: SetScale and setscale are skipped whatever their values hold.
TEST(JsonReadAdmin, KeysOneofAndTexts) {
    // The doubled word in "expected expected one of" is part of the text being compared, so it
    // must stay in these rows. The names follow the declaration order of the enumeration, not the
    // order of its value table.
    const std::string config_types = quoted_names(enum_info_of<AdminMessage_ConfigType>());
    // A string literal in the second column becomes the expected error, while an AdminMessage
    // becomes the expected record. A row therefore switches between success and failure by the
    // type of its second value alone.
    expect_reads<AdminMessage>(
        {
            {"{}", AdminMessage{}},
            {R"({"sessionPasskey": "AQ==", "session_passkey": null})",
             "duplicate field `sessionPasskey`"},
            {R"({"session_passkey": "AQI"})", make<AdminMessage>([](auto& m) {
                 // "AQI" has no padding and still decodes: its 18 bits give the bytes 1 and 2, and
                 // the two spare bits are dropped.
                 m.session_passkey = {1, 2};
             })},
            {R"({"sessionPasskey": null})", "invalid type: null, expected a base64 string"},
            {R"({"getOwnerRequest": true})", admin<AdminMessage::get_owner_request>(true)},
            {R"({"getOwnerRequest": 1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"getOwnerRequest": null})", AdminMessage{}},
            // Visited in key order: getOwnerRequest first, whatever the text's order.
            {R"({"setScale": 1, "getOwnerRequest": true})", "duplicate field `setScale`"},
            {R"({"getOwnerRequest": true, "setOwner": {"longName": 5}})",
             "duplicate field `setOwner`"},
            {R"({"getOwnerRequest": null, "setScale": 5})",
             admin<AdminMessage::set_scale>(std::uint32_t{5})},
            {R"({"SetScale": [1], "setscale": {"a": 1}, "setScale": 3})",
             admin<AdminMessage::set_scale>(std::uint32_t{3})},
            {R"({"get_config_request": "LORA_CONFIG"})",
             admin<AdminMessage::get_config_request>(std::int32_t{5})},
            {R"({"getConfigRequest": 5})",
             admin<AdminMessage::get_config_request>(std::int32_t{5})},
            {R"({"getConfigRequest": 10})",
             "invalid value: integer `10`, expected expected one of: " + config_types},
            {R"({"backupPreferences": "sd"})", "unknown variant `sd`, expected `FLASH` or `SD`"},
            {R"({"backupPreferences": 7})",
             "invalid value: integer `7`, expected expected one of: [\"FLASH\", \"SD\"]"},
            {R"({"backupPreferences": 1.0})",
             "invalid type: floating point `1.0`, expected expected one of: [\"FLASH\", \"SD\"]"},
            {R"({"set_time_only": "+7"})", admin<AdminMessage::set_time_only>(std::uint32_t{7})},
            {R"({"setTimeOnly": -1})", kU32Mismatch},
            {R"({"setTimeOnly": ""})", "cannot parse integer from empty string"},
            {R"({"keyVerification": {"nonce": "18446744073709551615"}})",
             admin<AdminMessage::key_verification>(
                 make<KeyVerificationAdmin>([](auto& k) { k.nonce = 18446744073709551615u; }))},
            {R"({"keyVerification": {"securityNumber": null, "security_number": 4}})",
             admin<AdminMessage::key_verification>(
                 make<KeyVerificationAdmin>([](auto& k) { k.security_number = 4; }))},
            {R"({"getDeviceConnectionStatusResponse": {"wifi": null}})",
             admin<AdminMessage::get_device_connection_status_response>(DeviceConnectionStatus{})},
            {R"({"getDeviceConnectionStatusResponse": {"wifi": {"status": []}}})",
             "invalid type: sequence, expected struct meshtastic.NetworkConnectionStatus"},
            {R"({"sensorConfig": null, "rebootSeconds": 5})", "duplicate field `sensorConfig`"},
            {R"({"rebootSeconds": null, "sensorConfig": {}})",
             admin<AdminMessage::sensor_config>(SensorConfig{})},
            // The settings records inside are read with the same texts.
            {R"({"setOwner": {"role": null}})",
             "invalid type: null, expected expected one of: " +
                 quoted_names(enum_info_of<Config_DeviceConfig_Role>())},
            {R"({"setOwner": {"longName": "A", "long_name": "B"}})", "duplicate field `longName`"},
            {R"({"setConfig": {"lora": []}})",
             "invalid type: sequence, expected struct meshtastic.Config.LoRaConfig"},
            {R"({"setOwner": []})", "invalid type: sequence, expected struct meshtastic.User"},
            {R"({"setFixedPosition": {"latitudeI": 1.5}})", kI32Mismatch},
            {"[]", "invalid type: sequence, expected struct meshtastic.AdminMessage"},
            {"null", "invalid type: null, expected struct meshtastic.AdminMessage"},
            {"\"x\"", "invalid type: string \"x\", expected struct meshtastic.AdminMessage"},
        },
        admin_message_from_json);
}

// The table's type is the optional record, so null, which gives std::nullopt, stays distinct from
// {}, which gives a present but default SensorConfig. The same holds one level down: sen6xConfig
// with only a null inside is still a present sub-record.
TEST(JsonReadAdmin, SensorConfiguration) {
    expect_reads<std::optional<SensorConfig>>(
        {
            {"{}", SensorConfig{}},
            {"null", std::nullopt},
            {R"({"scd4xConfig": {"setAsc": true, "setTargetCo2Conc": "420"}})",
             make<SensorConfig>([](auto& s) {
                 // The emplace makes scd4x_config present before its fields are set, as the reader
                 // does when it meets the key.
                 auto& c = s.scd4x_config.emplace();
                 c.set_asc = true;
                 // The input holds "420" in quotes; numeric text is accepted for an integer field.
                 c.set_target_co2_conc = 420;
             })},
            {R"({"sen5xConfig": {"setTemperature": 21.5, "set_temperature": 22}})",
             "duplicate field `setTemperature`"},
            {R"({"sen6xConfig": {"startFanCleaning": null}})",
             make<SensorConfig>([](auto& s) { s.sen6x_config.emplace(); })},
            {R"({"shtxxConfig": []})",
             "invalid type: sequence, expected struct meshtastic.SHTXX_config"},
            {R"({"as3935Config": {"setTuningCapPf": -8}})", kU32Mismatch},
            {R"({"sen5xConfig": {"setTemperature": "warm"}})", "invalid float literal"},
        },
        [](const json& v) { return read_optional_json_as<SensorConfig>(v, ReadTexts::Messages); });
}

// Covers plain fields, the payload oneof and enumerations. Null is accepted by rxTime, where it
// leaves the field at its default, but refused by wantAck, which needs a real boolean.
TEST(JsonReadPacket, PacketAndData) {
    const std::string priorities = quoted_names(enum_info_of<ZoziPacket_Priority>());
    // Two rows expect this same record: one uses the enumeration name, padded base64, a bare
    // number and wantAck; the other uses the number 1, unpadded base64, a quoted number and
    // want_ack.
    const ZoziPacket broadcast_text = make<ZoziPacket>([](ZoziPacket& p) {
        // This is the largest 32-bit unsigned value, so a reader going through a signed 32-bit
        // integer would fail here.
        p.to = 4294967295u;
        p.want_ack = true;
        p.payload_variant.emplace<ZoziPacket::decoded>(make<Data>([](Data& d) {
            d.portnum = 1;
            // Both "aGk=" and "aGk" decode to these two bytes.
            d.payload = {'h', 'i'};
        }));
    });
    // "decoded" sorts before "encrypted", so an empty decoded object already claims the oneof and
    // the encrypted key is the one reported, even when null. Duplicate spellings work alike: in
    // "hopLimit" and "hop_limit" the capital L sorts before the underscore, so the snake-case key
    // comes second, yet the error names the JSON spelling. For priority, an integer must be a
    // listed value, and 64.0 is refused for its type although it is whole.
    expect_reads<ZoziPacket>(
        {
            {"{}", ZoziPacket{}},
            {R"({"decoded": {"portnum": "TEXT_MESSAGE_APP", "payload": "aGk="},
                 "to": 4294967295, "wantAck": true})",
             broadcast_text},
            {R"({"decoded": {"portnum": 1, "payload": "aGk"}, "to": "4294967295",
                 "want_ack": true})",
             broadcast_text},
            {R"({"decoded": {}, "encrypted": null})", "duplicate field `encrypted`"},
            {R"({"decoded": {}, "encrypted": "AQ=="})", "duplicate field `encrypted`"},
            {R"({"decoded": null, "encrypted": "AQ=="})", make<ZoziPacket>([](ZoziPacket& p) {
                 // "AQ==" decodes to the single byte 1. The null decoded key came first and did
                 // not take the oneof.
                 p.payload_variant.emplace<ZoziPacket::encrypted>(Bytes{1});
             })},
            {R"({"decoded": null, "encrypted": null})", ZoziPacket{}},
            {R"({"encrypted": ""})", make<ZoziPacket>([](ZoziPacket& p) {
                 // An empty string still selects encrypted, with no bytes in it; only null leaves
                 // the oneof unset.
                 p.payload_variant.emplace<ZoziPacket::encrypted>();
             })},
            {R"({"decoded": []})", "invalid type: sequence, expected struct meshtastic.Data"},
            {R"({"decoded": "x"})", "invalid type: string \"x\", expected struct meshtastic.Data"},
            {R"({"decoded": {}})", make<ZoziPacket>([](ZoziPacket& p) {
                 // An empty object selects decoded with a default Data, which differs from a
                 // packet whose oneof is unset.
                 p.payload_variant.emplace<ZoziPacket::decoded>();
             })},
            {R"({"rxTime": null, "rx_time": 5})", make<ZoziPacket>([](auto& p) { p.rx_time = 5; })},
            {R"({"rxTime": 5, "rx_time": null})", "duplicate field `rxTime`"},
            {R"({"hop_limit": 3, "hopLimit": 3})", "duplicate field `hopLimit`"},
            {R"({"priority": 120})", make<ZoziPacket>([](auto& p) { p.priority = 120; })},
            {R"({"priority": 121})",
             "invalid value: integer `121`, expected expected one of: " + priorities},
            {R"({"priority": -1})",
             "invalid value: integer `-1`, expected expected one of: " + priorities},
            {R"({"priority": 64.0})",
             "invalid type: floating point `64.0`, expected expected one of: " + priorities},
            {R"({"priority": "LOW"})",
             "unknown variant `LOW`, expected one of `UNSET`, `MIN`, `BACKGROUND`, `DEFAULT`, "
             "`RELIABLE`, `RESPONSE`, `HIGH`, `ALERT`, `ACK`, `MAX`"},
            {R"({"delayed": 3})",
             "invalid value: integer `3`, expected expected one of: [\"NO_DELAY\", "
             "\"DELAYED_BROADCAST\", \"DELAYED_DIRECT\"]"},
            {R"({"wantAck": 1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"wantAck": null})", "invalid type: null, expected a boolean"},
            {R"({"rxSnr": "-7.25", "rxRssi": "-90"})", make<ZoziPacket>([](auto& p) {
                 // The value -7.25 is exact in binary, so the record comparison needs no
                 // tolerance.
                 p.rx_snr = -7.25f;
                 p.rx_rssi = -90;
             })},
            {R"({"rxtime": 1, "hop-limit": 2, "Decoded": 3, "payload": "!"})", ZoziPacket{}},
            {R"({"decoded": {"portnum": 511}})", make<ZoziPacket>([](ZoziPacket& p) {
                 // Here emplace returns the new Data, so its port can be set in the same
                 // expression.
                 p.payload_variant.emplace<ZoziPacket::decoded>().portnum = 511;
             })},
        },
        [](const json& v) { return read_json_as<ZoziPacket>(v, ReadTexts::Messages); });

    // In the rows below, 2147483648 is one past the signed 32-bit maximum and must be reported
    // unchanged rather than wrapped to a negative number. The quoted "1" is looked up as a name,
    // not converted to a number, so it gives the unknown-variant text instead.
    const std::string ports = quoted_names(enum_info_of<PortNum>());
    expect_reads<Data>(
        {
            {R"({"portnum": 14})",
             "invalid value: integer `14`, expected expected one of: " + ports},
            {R"({"portnum": 2147483648})",
             "invalid value: integer `2147483648`, expected expected one of: " + ports},
            {R"({"portnum": -5})",
             "invalid value: integer `-5`, expected expected one of: " + ports},
            {R"({"portnum": "1"})",
             "unknown variant `1`, expected one of " + backticked_names(enum_info_of<PortNum>())},
            {R"({"bitfield": null})", Data{}},
            {R"({"bitfield": 1})", make<Data>([](auto& d) { d.bitfield = 1; })},
        },
        [](const json& v) { return read_json_as<Data>(v, ReadTexts::Messages); });
    // The expected lists above are built from the enumeration table, so an entry lost from that
    // table would vanish from them too. The fixed count catches this; it has to change when the
    // enumeration gains or loses a value.
    EXPECT_EQ(enum_info_of<PortNum>().value_count, 41u);
}

// Position coordinates accept null as unset, while the source enumerations and the bounding box
// corners refuse it. The result also depends on which spelling sorts first: latitudeI null then
// latitude_i 10 gives 10, but latitudeI 10 then latitude_i null is a duplicate, because the field
// already has a value.
TEST(JsonReadLocation, PositionWaypointAndBox) {
    // Written out by hand instead of taken from quoted_names, so names and order are checked
    // independently of the enumeration table.
    const std::string sources =
        "[\"LOC_UNSET\", \"LOC_MANUAL\", \"LOC_INTERNAL\", \"LOC_EXTERNAL\"]";
    // PDOP keeps its capitals as a key; "pdop" and "hDop" match nothing and are ignored, leaving a
    // default Position.
    expect_reads<Position>(
        {
            {"{}", Position{}},
            {R"({"latitudeI": null})", Position{}},
            {R"({"latitudeI": "-123"})", make<Position>([](auto& p) { p.latitude_i = -123; })},
            {R"({"latitudeI": 12.5})", kI32Mismatch},
            {R"({"latitudeI": null, "latitude_i": 10})",
             make<Position>([](auto& p) { p.latitude_i = 10; })},
            {R"({"latitudeI": 10, "latitude_i": null})", "duplicate field `latitudeI`"},
            {R"({"PDOP": 150})", make<Position>([](auto& p) { p.PDOP = 150; })},
            {R"({"pdop": 150, "hDop": 1})", Position{}},
            {R"({"locationSource": "LOC_MANUAL"})",
             make<Position>([](auto& p) { p.location_source = 1; })},
            {R"({"location_source": 1, "altitudeSource": "ALT_BAROMETRIC"})",
             make<Position>([](auto& p) {
                 p.location_source = 1;
                 // ALT_BAROMETRIC is 4, the last accepted value; a later row shows 5 being
                 // refused.
                 p.altitude_source = 4;
             })},
            {R"({"locationSource": "GPS"})",
             "unknown variant `GPS`, expected one of `LOC_UNSET`, `LOC_MANUAL`, `LOC_INTERNAL`, "
             "`LOC_EXTERNAL`"},
            {R"({"altitudeSource": 5})",
             "invalid value: integer `5`, expected expected one of: [\"ALT_UNSET\", "
             "\"ALT_MANUAL\", \"ALT_INTERNAL\", \"ALT_EXTERNAL\", \"ALT_BAROMETRIC\"]"},
            {R"({"locationSource": null})",
             "invalid type: null, expected expected one of: " + sources},
            {"null", "invalid type: null, expected struct meshtastic.Position"},
            {"[]", "invalid type: sequence, expected struct meshtastic.Position"},
        },
        position_from_json);

    // A null box leaves bounding_box unset, while {} makes it present with default corners. For
    // the repeated corner, latitudeSouthI is visited first although the text puts latitude_south_i
    // first, and the error gives the JSON spelling either way.
    expect_reads<Waypoint>(
        {
            {"{}", Waypoint{}},
            {R"({"boundingBox": null})", Waypoint{}},
            {R"({"boundingBox": {}})", make<Waypoint>([](auto& w) { w.bounding_box.emplace(); })},
            {R"({"boundingBox": []})",
             "invalid type: sequence, expected struct meshtastic.BoundingBox"},
            {R"({"boundingBox": {"latitude_south_i": 1, "latitudeSouthI": 2}})",
             "duplicate field `latitudeSouthI`"},
            {R"({"boundingBox": {"longitudeWestI": null}})", kI32Mismatch},
            {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
            {R"({"name": null})", "invalid type: null, expected a string"},
            {R"({"icon": "128512", "name": "Camp", "notify_on_enter": true})",
             make<Waypoint>([](auto& w) {
                 // The code point arrives as quoted text and is stored as a number.
                 w.icon = 128512;
                 w.name = "Camp";
                 w.notify_on_enter = true;
             })},
            {R"({"notifyOnEnter": "true"})", "invalid type: string \"true\", expected a boolean"},
            {"[]", "invalid type: sequence, expected struct meshtastic.Waypoint"},
        },
        waypoint_from_json);
    // Reads the box as the root value rather than inside a Waypoint, with a negative number given
    // as text.
    EXPECT_EQ(
        read_json_as<BoundingBox>(json::parse(R"({"latitudeNorthI": "-5"})"), ReadTexts::Messages)
            ->latitude_north_i,
        -5);
}

// A failed read tells which field it refused, outermost first; nothing when the value itself was.
TEST(MessageReaders, FailuresNameTheFieldRefused) {
    // Each pair holds an input and the path expected for it. The nested row joins its parts with a
    // dot and uses JSON names even where the input also has the snake-case key; the last row
    // refuses the root itself, so its path is empty.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name": 5})", "name"},
        {R"({"boundingBox": {"latitude_south_i": 1, "latitudeSouthI": 2}})",
         "boundingBox.latitudeSouthI"},
        {R"({"boundingBox": []})", "boundingBox"},
        {R"([])", ""},
    };
    for (const auto& [text, want] : cases) {
        // Seeded with text on purpose: the row for [] expects an empty path, which shows that a
        // failed read overwrites what the string held before.
        std::string failed = "left over";
        EXPECT_FALSE(read_json_as<Waypoint>(json::parse(text), ReadTexts::Messages, &failed))
            << text;
        EXPECT_EQ(failed, want) << text;
    }
    std::string failed;
    EXPECT_TRUE(
        read_json_as<Waypoint>(json::parse(R"({"name": "Camp"})"), ReadTexts::Messages, &failed));
    // After a successful read the string, empty beforehand, must still be empty.
    EXPECT_EQ(failed, "");
    // The wrapper puts the record name and field path in front of the original message and carries
    // the second argument of fail over unchanged.
    EXPECT_EQ(named_read_failure("waypoint", "boundingBox.north", fail("bad", "why")),
              fail("The waypoint's `boundingBox.north` can't be read: bad", "why"));
}

}  // namespace
}  // namespace vantrel::proto
