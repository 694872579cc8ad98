// The raw radio commands: the ToRadio reader's table, and both commands through the
// dispatcher against the simulated radio.
#include "radio/commands/raw_commands.h"

#include <gtest/gtest.h>

#include "proto/json_write.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "support/command_scenario.h"

namespace vantrel::radio {
namespace {

// A ToRadio as text for comparing: the variant's index and its encoding in hex.
std::string shown(const proto::ToRadio& m) {
    // The index comes first so that the chosen variant shows even when the encoding is empty: a
    // ToRadio with nothing set gives "0:". An empty heartbeat gives "6:3a00".
    std::string out = std::to_string(m.payload_variant.index()) + ":";
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : proto::to_radio_encode(m)) {
        // The high half of the byte goes first, so 0x3a becomes "3a" and every byte takes two
        // digits.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

TEST(ToRadioReader, KeysVariantsAndTexts) {
    struct Case {
        const char* json;
        std::string want;  // shown(...) or "error: ..."
    };
    // Each row gives the JSON and either the expected text of shown() or the error. Numbers may
    // come as strings and keys in snake or camel case, so "42" and 42 both end in 2a, which is 42
    // in hex. A disconnect of false is still written, as 2000, because a chosen variant is encoded
    // even at its default value. In the row with both spellings of the config id, wantConfigId is
    // visited first since 'C' sorts before '_', yet the error names the field in camel case
    // whichever spelling came second.
    const Case cases[] = {
        {R"({"disconnect":true})", "3:2001"},
        {R"({"disconnect":false})", "3:2000"},
        {R"({"want_config_id":"42"})", "2:182a"},
        {R"({"wantConfigId":42})", "2:182a"},
        {R"({"heartbeat":{}})", "6:3a00"},
        {R"({"heartbeat":{"nonce":"7"}})", "6:3a020807"},
        {R"({"packet":{"to":5,"decoded":{"portnum":"TEXT_MESSAGE_APP","payload":"aGk="}}})",
         "1:0a0d15050000002206080112026869"},
        // Unknown keys are skipped; nothing recognised sends an empty ToRadio.
        {R"({"WantConfigId":1,"Packet":2})", "0:"},
        {R"({})", "0:"},
        // Null sets no variant, and a later key is then free to set one.
        {R"({"disconnect":null,"heartbeat":{"nonce":5}})", "6:3a020805"},
        // The keys are visited in byte order: the second recognised one is the duplicate.
        {R"({"disconnect":true,"heartbeat":{}})", "error: duplicate field `heartbeat`"},
        {R"({"heartbeat":{},"packet":{}})", "error: duplicate field `packet`"},
        {R"({"disconnect":true,"heartbeat":null})", "error: duplicate field `heartbeat`"},
        {R"({"wantConfigId":1,"want_config_id":2})", "error: duplicate field `wantConfigId`"},
        {R"({"packet":5})",
         "error: invalid type: integer `5`, expected struct meshtastic.ZoziPacket"},
        {R"({"disconnect":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
        {R"([1])", "error: invalid type: sequence, expected struct meshtastic.ToRadio"},
        {R"("x")", "error: invalid type: string \"x\", expected struct meshtastic.ToRadio"},
        // XModem: the control by name or number.
        {R"({"xmodemPacket":{"control":"ACK","seq":"3","crc16":9,"buffer":"AAE="}})",
         "4:2a0a08061003180922020001"},
        {R"({"xmodemPacket":{"control":6,"seq":3,"crc16":"9","buffer":"AAE=","x":1}})",
         "4:2a0a08061003180922020001"},
        {R"({"xmodemPacket":{"control":"ack"}})",
         "error: unknown variant `ack`, expected one of `NUL`, `SOH`, `STX`, `EOT`, `ACK`, `NAK`, "
         "`CAN`, `CTRLZ`"},
        {R"({"xmodemPacket":{"control":7}})",
         "error: invalid value: integer `7`, expected expected one of: [\"NUL\", \"SOH\", \"STX\", "
         "\"EOT\", \"ACK\", \"NAK\", \"CAN\", \"CTRLZ\"]"},
        {R"({"xmodemPacket":{"control":null}})",
         "error: invalid type: null, expected expected one of: [\"NUL\", \"SOH\", \"STX\", "
         "\"EOT\", \"ACK\", \"NAK\", \"CAN\", \"CTRLZ\"]"},
        // MQTT proxy: "data" and "text" are one payload.
        {R"({"mqttClientProxyMessage":{"topic":"t","data":"AAE=","retained":true}})",
         "5:32090a0174120200012001"},
        {R"({"mqttClientProxyMessage":{"data":null,"text":"hi"}})", "5:32041a026869"},
        {R"({"mqttClientProxyMessage":{"data":"AAE=","text":"hi"}})",
         "error: duplicate field `text`"},
        {R"({"mqttClientProxyMessage":{"topic":null}})",
         "error: invalid type: null, expected a string"},
        {R"({"mqttClientProxyMessage":{"retained":null}})",
         "error: invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        // The text is parsed first, so repeated fields are found among the keys of a finished Json
        // object and not in the order they were written.
        auto read = to_radio_from_json(Json::parse(c.json));
        EXPECT_EQ(read ? shown(*read) : "error: " + read.message(), c.want) << c.json;
    }
}

// Registers the raw commands in the scenario's table, so that run() finds them by name and the
// argument checks of the dispatcher are tested too.
struct RawCommands : vantrel::testing::CommandScenario {
    RawCommands() { register_raw_commands(table); }
};

TEST_F(RawCommands, MessagesAreReadBeforeTheRadioIsLookedAt) {
    no_radio();
    // A readable message gets as far as the missing radio, while the unreadable ones below report
    // their own error. Together they show that reading comes first.
    EXPECT_EQ(run("send_to_radio", {{"msg", {{"disconnect", true}}}}), "error: No radio connected");
    EXPECT_EQ(run("send_to_radio", {{"msg", {{"disconnect", true}, {"heartbeat", {}}}}}),
              "error: Bad message: `heartbeat`: duplicate field `heartbeat`");
    // The field that can't be read is named, outermost first.
    EXPECT_EQ(run("send_to_radio", {{"msg", {{"packet", {{"to", "x"}}}}}}),
              "error: Bad message: `packet.to`: invalid digit found in string");
    EXPECT_EQ(run("send_admin", {{"msg", {{"rebootSeconds", "soon"}}}}),
              "error: Bad admin message: `rebootSeconds`: invalid digit found in string");
    EXPECT_EQ(
        run("send_admin", {{"msg", {{"setOwner", {{"longName", 5}}}}}}),
        "error: Bad admin message: `setOwner.longName`: invalid type: integer `5`, expected a "
        "string");
    // Unlike send_to_radio, which sends an empty ToRadio, an admin message without content is
    // refused, and that before the radio is looked at.
    EXPECT_EQ(run("send_admin", {{"msg", Json::object()}}), "error: Empty admin message");
    EXPECT_EQ(run("send_admin", {{"msg", Json::array()}}),
              "error: Bad admin message: invalid type: sequence, expected struct "
              "meshtastic.AdminMessage");
    EXPECT_EQ(run("send_admin", {{"msg", "reboot"}}),
              "error: Bad admin message: invalid type: string \"reboot\", expected struct "
              "meshtastic.AdminMessage");
    EXPECT_EQ(run("send_admin", {{"msg", {{"rebootSeconds", 5}}}}), "error: No radio connected");
    // The argument itself is missing here, so the dispatcher's error is expected. Only its
    // beginning is compared.
    EXPECT_EQ(run("send_admin", Json::object()).rfind("error: invalid args `msg`", 0), 0u);
}

TEST_F(RawCommands, TheRadioReceivesExactlyWhatWasWritten) {
    connect();
    // Connecting leaves messages of its own in the record, so the test counts from here.
    const auto before = sim->received().size();
    EXPECT_EQ(run("send_to_radio",
                  {{"msg",
                    {{"packet",
                      {{"to", node(0)},
                       {"decoded", {{"portnum", "TEXT_MESSAGE_APP"}, {"payload", "aGk="}}}}}}}}),
              "null");
    EXPECT_EQ(run("send_to_radio", {{"msg", {{"heartbeat", {{"nonce", 7}}}}}}), "null");
    // An unknown key is skipped, which leaves an empty ToRadio. It is sent all the same and must
    // show up as the third message, with variant index 0.
    EXPECT_EQ(run("send_to_radio", {{"msg", {{"unknown", 1}}}}), "null");
    // Kept in a local because the references taken below point into it.
    const auto got = sim->received();
    // Exactly three, so a command that sent something extra, or dropped the empty message, would
    // fail here before anything is indexed.
    ASSERT_EQ(got.size(), before + 3);
    // The packet goes out with no id, hop limit or flags filled in.
    const auto& packet = std::get<proto::ToRadio::packet>(got[before].payload_variant);
    EXPECT_EQ(packet.to, node(0));
    EXPECT_EQ(packet.id, 0u);
    EXPECT_EQ(packet.hop_limit, 0u);
    EXPECT_FALSE(packet.want_ack);
    EXPECT_EQ(std::get<proto::ToRadio::heartbeat>(got[before + 1].payload_variant).nonce, 7u);
    EXPECT_EQ(got[before + 2].payload_variant.index(), 0u);

    // The command names no destination; the message goes to the own radio.
    EXPECT_EQ(run("send_admin", {{"msg", {{"rebootSeconds", 5}}}}), "null");
    const auto admin = last_sent();
    EXPECT_EQ(admin.to, own());
    const auto& data = std::get<proto::ZoziPacket::decoded>(admin.payload_variant);
    EXPECT_EQ(data.portnum, proto::port_number(proto::PortNum::ADMIN_APP));
    auto message = proto::decode_admin_message(data.payload);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(std::get<proto::AdminMessage::reboot_seconds>(message.value().payload_variant), 5);
}

// A hand-made packet through the dispatcher: the checks come before the radio is looked at,
// and the radio receives the packet field by field.
TEST_F(RawCommands, RawPacketsAreCheckedThenSent) {
    // Starts from a packet that passes all checks and replaces or adds the given keys, so each
    // case differs from a good one in one or two places. The hop limit is not in the base, because
    // it may be left out.
    const auto packet = [](Json changes) {
        Json p = {{"to", 0xFFFFFFFFu},   {"channel", 1},      {"port", 256},
                  {"encoding", "hex"},   {"payload", "0102"}, {"wantAck", false},
                  {"wantResponse", true}};
        for (auto& [k, v] : changes.items()) p[k] = v;
        return Json{{"packet", p}};
    };
    no_radio();
    // The first 40 characters end just after "from ", so the rest of the sentence may change
    // without touching this test.
    EXPECT_EQ(run("send_raw_packet", packet({{"port", 6}})).substr(0, 40),
              "error: Admin packets can't be sent from ");
    // One byte over the limit: each x is one byte in text encoding. The other side, 233 bytes, is
    // sent in the next test.
    EXPECT_EQ(
        run("send_raw_packet", packet({{"encoding", "text"}, {"payload", std::string(234, 'x')}})),
        "error: Too long: 234 bytes (at most 233 fit in a packet)");
    // Numbers the packet can't carry are refused with their range, not changed.
    const std::pair<Json, std::string> out_of_range[] = {
        {{{"port", -1}}, "There is no port -1; ports are numbered 0 to 511"},
        {{{"port", 512}}, "There is no port 512; ports are numbered 0 to 511"},
        {{{"port", 70000}}, "There is no port 70000; ports are numbered 0 to 511"},
        {{{"hopLimit", 8}}, "A packet can go 0 to 7 hops, not 8"},
        {{{"hopLimit", 99}}, "A packet can go 0 to 7 hops, not 99"},
        {{{"to", 0}}, one_node(0).message()},
    };
    for (const auto& [changes, text] : out_of_range)
        EXPECT_EQ(run("send_raw_packet", packet(changes)), "error: " + text) << changes;
    // The highest allowed values, 511 and 7, pass every check, so the only error left is the
    // missing radio.
    EXPECT_EQ(run("send_raw_packet", packet({{"port", 511}, {"hopLimit", 7}})),
              "error: No radio connected");
    EXPECT_EQ(run("send_raw_packet", packet({})), "error: No radio connected");
    Json missing = packet({});
    // wantAck has no default, while the packet just above went through without a hopLimit.
    missing["packet"].erase("wantAck");
    EXPECT_EQ(
        run("send_raw_packet", missing),
        "error: invalid args `packet` for command `send_raw_packet`: missing field `wantAck`");
    // A packet may also be an array, but then it must have all 8 elements, including the hop limit
    // that the object form may omit.
    EXPECT_EQ(run("send_raw_packet", {{"packet", Json::array({1, 2})}}),
              "error: invalid args `packet` for command `send_raw_packet`: invalid length 2, "
              "expected struct RawPacket with 8 elements");
    // The arguments of this command are read strictly: "1" is not taken as a number, although the
    // ToRadio reader accepts "42", and 1 is not taken as true.
    EXPECT_EQ(run("send_raw_packet", packet({{"port", "1"}})),
              "error: invalid args `packet` for command `send_raw_packet`: invalid type: string "
              "\"1\", expected i32 (key `port`)");
    EXPECT_EQ(run("send_raw_packet", packet({{"wantAck", 1}})),
              "error: invalid args `packet` for command `send_raw_packet`: invalid type: integer "
              "`1`, expected a boolean (key `wantAck`)");
}

TEST_F(RawCommands, TheRadioReceivesTheRawPacket) {
    connect();
    // The blanks around the payload are ignored, and AQID is base64 for the bytes 1, 2, 3. The
    // answer is the packet's id as text.
    const std::string id_text = run("send_raw_packet", {{"packet",
                                                         {{"to", node(1)},
                                                          {"channel", 2},
                                                          {"port", 300},
                                                          {"encoding", "base64"},
                                                          {"payload", " AQID "},
                                                          {"wantAck", false},
                                                          {"wantResponse", true},
                                                          {"hopLimit", 7}}}});
    // stoull throws on text that doesn't start with a number, so an error answer fails the test
    // here.
    const std::uint64_t id = std::stoull(id_text);
    // The id must be odd and below 2^31, so its lowest bit is set and its highest is clear.
    EXPECT_EQ(id % 2, 1u);
    EXPECT_LT(id, 0x80000000u);
    proto::ZoziPacket want;
    want.to = node(1);
    want.channel = 2;
    want.id = static_cast<std::uint32_t>(id);
    want.hop_limit = 7;
    // The start count equals the hop limit, as the packet has not travelled yet.
    want.hop_start = 7;
    auto& data = want.payload_variant.emplace<proto::ZoziPacket::decoded>();
    data.portnum = 300;
    data.payload = {1, 2, 3};
    data.want_response = true;
    proto::ToRadio sent;
    sent.payload_variant.emplace<proto::ToRadio::packet>(want);
    proto::ToRadio got;
    got.payload_variant.emplace<proto::ToRadio::packet>(last_sent());
    // Comparing the encodings covers the fields not named above as well: one that was set without
    // being asked for would add bytes.
    EXPECT_EQ(shown(got), shown(sent));

    // The array form; the radio's own hop limit; 233 bytes fit; an acknowledged send.
    const Json array =
        Json::array({node(0), 0, 1, "text", std::string(233, 'z'), true, false, nullptr});
    const std::string acked = run("send_raw_packet", {{"packet", array}});
    ASSERT_EQ(acked.find("error"), std::string::npos) << acked;
    const auto second = last_sent();
    EXPECT_EQ(second.id, std::stoull(acked));
    EXPECT_EQ(second.hop_limit, result_of(spawn(session_hop_limit(session))));
    EXPECT_TRUE(second.want_ack);
    EXPECT_EQ(std::get<proto::ZoziPacket::decoded>(second.payload_variant).payload.size(), 233u);

    // Telemetry requests keep to the session's rate limit.
    const Json telemetry = Json::array({node(0), 0, 67, "hex", "", false, false, 3});
    EXPECT_EQ(run("send_raw_packet", {{"packet", telemetry}}).find("error"), std::string::npos);
    // 10.4 s after the first request 19.6 s of the 30 s remain. The message says 20, rounded up,
    // so that someone who waits that long is not refused again.
    advance(10400ms);
    EXPECT_EQ(run("send_raw_packet", {{"packet", telemetry}}),
              "error: The radio sends one telemetry every 30 seconds at most. Try again in 20 s.");
}

}  // namespace
}  // namespace vantrel::radio
