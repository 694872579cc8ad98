// read_remote with its progress events and cache, device_action's admin payloads and
// get_extras with the excluded-module bits, against the simulated radio.
#include <gtest/gtest.h>

#include "changes/actions.h"
#include "changes/settings_scenario.h"
#include "json/json_parse.h"
#include "proto/hex.h"
#include "util/text.h"

namespace vantrel::changes {
namespace {

using A = proto::AdminMessage;
using testing::SettingsScenario;
using namespace std::chrono_literals;

// The order is part of the expectation: the owner, 8 config sections, 13 module sections, then 8
// channels, which makes 1 + 8 + 13 + 8 = 30. A section added to the read needs its name here at
// the same place.
std::vector<std::string> expected_steps() {
    std::vector<std::string> steps = {"owner"};
    for (const char* s : {"DEVICE_CONFIG",          "POSITION_CONFIG",        "POWER_CONFIG",
                          "NETWORK_CONFIG",         "DISPLAY_CONFIG",         "LORA_CONFIG",
                          "BLUETOOTH_CONFIG",       "SECURITY_CONFIG",        "MQTT_CONFIG",
                          "SERIAL_CONFIG",          "EXTNOTIF_CONFIG",        "STOREFORWARD_CONFIG",
                          "RANGETEST_CONFIG",       "TELEMETRY_CONFIG",       "CANNEDMSG_CONFIG",
                          "AUDIO_CONFIG",           "REMOTEHARDWARE_CONFIG",  "NEIGHBORINFO_CONFIG",
                          "AMBIENTLIGHTING_CONFIG", "DETECTIONSENSOR_CONFIG", "PAXCOUNTER_CONFIG"})
        steps.push_back(s);
    // The channel steps carry no number, so the eight of them look alike and only their count can
    // be checked.
    for (int i = 0; i < 8; ++i) steps.push_back("channels");
    return steps;
}

struct RemoteScenario : SettingsScenario {
    // The "remote-progress" events so far, each as "node step".
    std::vector<std::string> progress() const {
        // The returned strings hold the step alone. The node number is checked on the way, through
        // the event's exact text.
        std::vector<std::string> out;
        for (const auto& e : shell->events()) {
            if (e.name != "remote-progress") continue;
            // Rebuilds the JSON from the parsed values and compares it with the text that was
            // sent, which also pins the order of the keys and the absence of spaces. The parsed
            // payload alone wouldn't show either.
            EXPECT_EQ(e.text, R"({"node":)" +
                                  std::to_string(e.payload["node"].get<std::uint32_t>()) +
                                  R"(,"step":")" + e.payload["step"].get<std::string>() + "\"}");
            out.push_back(e.payload["step"].get<std::string>());
        }
        return out;
    }
};

TEST_F(RemoteScenario, AFullReadReportsThirtyStepsAndIsKept) {
    start_app();
    const std::string reply = call("read_remote", R"({"node":)" + std::to_string(node(0)) + "}");
    ASSERT_EQ(reply.substr(0, 3), "ok ");
    EXPECT_EQ(progress(), expected_steps());
    // Goes over every event the shell got, not only the progress ones, so an event without this
    // node number would fail here too.
    for (const auto& e : shell->events()) EXPECT_EQ(e.payload["node"], node(0));

    // The reply's keys in the record's order, with every section that came back.
    const std::string text = reply.substr(3);
    std::size_t at = 0;
    for (const char* key : {R"({"node":)", R"(,"owner":{)", R"(,"metadata":{)", R"(,"config":[)",
                            R"(,"moduleConfig":[)", R"(,"channels":[)"}) {
        // Each search starts where the previous key was found, so a key that is present but stands
        // too early counts as missing.
        const std::size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    auto parsed = json::parse_json(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["node"], node(0));
    EXPECT_EQ((*parsed)["owner"]["longName"], "Node 01");
    EXPECT_EQ((*parsed)["config"].size(), 8u);
    EXPECT_EQ((*parsed)["moduleConfig"].size(), 13u);
    ASSERT_EQ((*parsed)["channels"].size(), 8u);
    EXPECT_EQ((*parsed)["channels"][0]["role"], "PRIMARY");
    // A field at its default value is left out of the JSON. Channel 0 therefore has no index, and
    // channel 3, which is switched off, has an index but no role.
    EXPECT_FALSE((*parsed)["channels"][0].contains("index"));
    EXPECT_EQ((*parsed)["channels"][3]["index"], 3);
    EXPECT_FALSE((*parsed)["channels"][3].contains("role"));

    // The kept record has to hold the same counts as the reply, since later commands for this node
    // are built on it and not on the JSON.
    const auto& kept = radio->remote_settings.at(node(0));
    EXPECT_EQ(kept.node, node(0));
    EXPECT_EQ(kept.config.size(), 8u);
    EXPECT_EQ(kept.module_config.size(), 13u);
    EXPECT_EQ(kept.channels.size(), 8u);
    ASSERT_TRUE(kept.metadata);
    EXPECT_EQ(kept.metadata->firmware_version, "2.8.0.sim");

    // A second node gets an entry of its own; the own number reads the own radio.
    ASSERT_EQ(call("read_remote", R"({"node":)" + std::to_string(own()) + "}").substr(0, 3), "ok ");
    // The read of the own number is stored next to the first node's record under its own key, so
    // there are two entries and neither replaces the other.
    EXPECT_EQ(radio->remote_settings.size(), 2u);
    EXPECT_EQ(radio->remote_settings.at(own()).owner->long_name, "Sim Radio");
}

TEST_F(RemoteScenario, ANodeThatNeverAnswersFailsAfterTheOwnerStep) {
    start_app();
    quiet();
    // The wait of 45 s ends inside the 60 s of manual time that call() allows by default, so the
    // error arrives and not "no reply".
    const std::string out = call("read_remote", R"({"node":)" + std::to_string(node(1)) + "}");
    EXPECT_EQ(out, "err No answer from " + node_id_text(node(1)) +
                       " within 45s. It may be out of range, asleep, or not have your radio's key "
                       "in its admin keys.");
    // A step is reported before its answer is in, which is why "owner" appears although the node
    // said nothing. The read stops there and asks for no further section.
    EXPECT_EQ(progress(), std::vector<std::string>{"owner"});
    // A failed read leaves no partial record behind, so a later write to this node would still be
    // told to load its settings first.
    EXPECT_TRUE(radio->remote_settings.empty());
    EXPECT_EQ(call("read_remote", "{}"),
              "err invalid args `node` for command `read_remote`: command read_remote missing "
              "required key node");
}

TEST_F(RemoteScenario, EachDeviceActionsAdminPayload) {
    start_app();
    // The expected time is built from the manual clock's seconds, lowest byte first. For
    // 1'700'000'000, which is 0x6553F100, the text would be "00 F1 53 65".
    const std::string seconds = [&] {
        const auto s = static_cast<std::uint32_t>(clock->unix_ms() / 1000);
        return proto::test::to_hex(std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
            static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)});
    }();
    // Each text is the whole encoded payload, so an additional field, such as a session key, would
    // make the comparison fail. Only setTime depends on the clock.
    const std::pair<std::string, std::string> cases[] = {
        {"reboot", "88 06 05"},
        {"shutdown", "90 06 05"},
        {"factoryResetConfig", "98 06 01"},
        {"factoryResetDevice", "F0 05 01"},
        {"resetNodeDb", "A0 06 01"},
        {"setTime", "DD 02 " + seconds},
        {"enterDfu", "A8 01 01"},
    };
    for (const auto& [action, bytes] : cases) {
        EXPECT_EQ(call("device_action", R"({"action":")" + action + "\"}"), "ok null");
        const auto p = last_sent();
        EXPECT_EQ(p.to, own());
        // Commands to the own radio ask for no acknowledgement and return "ok null" once sent.
        EXPECT_FALSE(p.want_ack);
        EXPECT_EQ(
            proto::test::to_hex(std::get<proto::ZoziPacket::decoded>(p.payload_variant).payload),
            bytes)
            << action;
    }
    // The own number is the own radio; another node gets the action with its key, acknowledged.
    EXPECT_EQ(
        call("device_action", R"({"dest":)" + std::to_string(own()) + R"(,"action":"reboot"})"),
        "ok null");
    EXPECT_EQ(last_sent().to, own());
    EXPECT_EQ(call("device_action",
                   R"({"dest":)" + std::to_string(node(0)) + R"(,"action":{"shutdown":null}})"),
              "ok null");
    // The list also holds the session-key request that goes ahead of the action, so the action is
    // looked for at the end.
    const auto remote = admin_to(node(0));
    ASSERT_FALSE(remote.empty());
    EXPECT_EQ(remote.back().payload_variant.index(), A::shutdown_seconds);
    // The key must be the one the simulated node is configured with, which shows that it was
    // fetched from that node before the action was sent.
    EXPECT_EQ(remote.back().session_passkey, sim->config().nodes[0].passkey);

    // The time is given in milliseconds. One before the epoch, such as -1500, is raised to 0 and
    // doesn't wrap around to a large unsigned number.
    EXPECT_EQ(device_action_message(DeviceAction::setTime, -1500),
              device_action_message(DeviceAction::setTime, 0));
    // The milliseconds are cut off, not rounded: 1'700'000'000'999 gives 1'700'000'000 seconds.
    EXPECT_EQ(std::get<A::set_time_only>(
                  device_action_message(DeviceAction::setTime, 1'700'000'000'999).payload_variant),
              1'700'000'000u);
}

TEST_F(RemoteScenario, ActionsAndExtrasNeedARadio) {
    start_app();
    spawn(radio::disconnect(radio));
    // Gives the disconnect time to finish, since the commands below have to find the slot empty.
    advance(3s);
    EXPECT_EQ(call("device_action", R"({"action":"reboot"})"), "err No radio connected");
    EXPECT_EQ(call("get_extras", "{}"), "err No radio connected");
    EXPECT_EQ(call("read_remote", R"({"node":5})"), "err No radio connected");
    // Even an empty list, which a connected radio answers with "ok 0", is an error without a
    // radio.
    EXPECT_EQ(call("apply_changes", R"({"changes":[]})"), "err No radio connected");
    // A misspelt action fails before anything else is looked at.
    EXPECT_EQ(call("device_action", R"({"action":"Reboot"})"),
              "err invalid args `action` for command `device_action`: unknown variant `Reboot`, "
              "expected one of `reboot`, `shutdown`, `factoryResetConfig`, "
              "`factoryResetDevice`, `resetNodeDb`, `setTime`, `enterDfu`");
}

TEST_F(RemoteScenario, ExtrasFollowTheConnectedRadiosExcludedModules) {
    const std::string both =
        R"(ok {"canned":"Hi|Bye|Yes|No","ringtone":"24:d=32,o=5,b=565:f6,p,f6"})";
    struct Case {
        std::uint32_t mask;
        std::string reply;
        std::size_t requests;
    };
    // Bit 0x40 switches off the canned messages and bit 0x04 the ringtone; 0x01 affects neither.
    // An excluded module is answered with null without being asked for, so the number of requests
    // drops from 2 to 1 or 0.
    const Case cases[] = {
        {0x40, R"(ok {"canned":null,"ringtone":"24:d=32,o=5,b=565:f6,p,f6"})", 1},
        {0, both, 2},
        {0x04, R"(ok {"canned":"Hi|Bye|Yes|No","ringtone":null})", 1},
        {0x44 | 0x01, R"(ok {"canned":null,"ringtone":null})", 0},
    };
    sim::SimConfig config = three_nodes();
    config.excluded_modules = cases[0].mask;  // reported at connection time
    start_app(config);
    for (const auto& c : cases) {
        // The first mask already came in with the connection, so it tests that path. The others
        // are sent as a new metadata message, which has to replace the mask held so far.
        if (c.mask != cases[0].mask) {
            proto::FromRadio meta;
            meta.payload_variant.emplace<proto::FromRadio::metadata>().excluded_modules = c.mask;
            sim->send(meta);
            settle();
        }
        // For another node too, the connected radio's mask decides.
        for (const auto& dest :
             {std::string("{}"), R"({"dest":)" + std::to_string(node(0)) + "}"}) {
            // Requests to both possible destinations are added up, so one count serves the own
            // radio and the remote node. Session-key requests are not counted, otherwise the
            // remote case would come out higher.
            const std::size_t before = admin_kinds(own()).size() + admin_kinds(node(0)).size();
            EXPECT_EQ(call("get_extras", dest), c.reply) << c.mask << dest;
            EXPECT_EQ(admin_kinds(own()).size() + admin_kinds(node(0)).size() - before, c.requests);
        }
    }
}

TEST_F(RemoteScenario, ExtrasThatGetNoAnswerAreNull) {
    start_app();
    quiet();
    auto out = begin("get_extras", R"({"dest":)" + std::to_string(node(0)) + "}");
    // Two unanswered waits of 45 s, one after the other, make 90 s. At 89.9 s the command must
    // still be waiting, and finish() then moves time over the end.
    advance(89900ms);
    EXPECT_FALSE(*out);
    // An extra that gets no answer becomes null and the command still succeeds, unlike a full
    // read, where a silent node is an error.
    EXPECT_EQ(finish(out), R"(ok {"canned":null,"ringtone":null})");
}

TEST_F(RemoteScenario, UnansweredModulesAreLeftOutAndAnUnwritableReplyStaysCached) {
    sim::SimConfig config = three_nodes();
    // Silences two of the 13 module sections, so 11 are expected below in both the reply and the
    // kept record.
    config.nodes[0].unanswered_modules = (1u << 2) | (1u << 12);
    config.nodes[1].hw_model = 9999;
    start_app(config);
    // Two sections have to run into their timeouts, which takes longer than the default limit of
    // 60 s, so this call gets 200 s.
    const std::string reply =
        call("read_remote", R"({"node":)" + std::to_string(node(0)) + "}", 200s);
    ASSERT_EQ(reply.substr(0, 3), "ok ");
    // All thirty steps are still reported, since a step is announced whether or not its answer
    // comes. An unanswered module is skipped, while an unanswered owner ends the read.
    EXPECT_EQ(progress(), expected_steps());
    auto parsed = json::parse_json(reply.substr(3));
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ((*parsed)["moduleConfig"].size(), 11u);
    EXPECT_FALSE((*parsed)["moduleConfig"][1].contains("externalNotification"));
    EXPECT_EQ(radio->remote_settings.at(node(0)).module_config.size(), 11u);

    // A board the schema does not name is answered as its number.
    const std::string newer = call("read_remote", R"({"node":)" + std::to_string(node(1)) + "}");
    EXPECT_NE(newer.find(R"("hwModel":9999)"), std::string::npos) << newer;
    EXPECT_EQ(radio->remote_settings.at(node(1)).owner->hw_model, 9999);
}

}  // namespace
}  // namespace vantrel::changes
