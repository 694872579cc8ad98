#include "radio/radio_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "proto/json_write.h"
#include "radio/radio_info.h"

namespace vantrel::radio {
namespace {

using link::BleTarget;
using link::SerialTarget;
using link::TcpTarget;

TEST(RadioEvent, StatusEventsKeepTheirMemberOrder) {
    const link::ConnectTarget tcp = TcpTarget{"radio.local"};
    const link::ConnectTarget serial = SerialTarget{"/dev/ttyUSB0"};
    const link::ConnectTarget ble = BleTarget{"0A:1B", "Mesh \"1\""};
    struct Case {
        RadioPhase phase;
        const link::ConnectTarget* target;
        std::optional<std::string> detail;
        std::string text;
    } cases[] = {
        {RadioPhase::connecting, &tcp, std::nullopt,
         R"({"type":"status","phase":"connecting","target":{"kind":"tcp","host":"radio.local","port":4403},"detail":null})"},
        {RadioPhase::connecting, &serial, std::string(kReconnectingText),
         "{\"type\":\"status\",\"phase\":\"connecting\",\"target\":{\"kind\":\"serial\",\"port\":"
         "\"/dev/ttyUSB0\"},\"detail\":\"Connection lost; reconnecting\u2026\"}"},
        {RadioPhase::disconnected, &ble, std::string("gone"),
         R"({"type":"status","phase":"disconnected","target":{"kind":"ble","id":"0A:1B","name":"Mesh \"1\""},"detail":"gone"})"},
        {RadioPhase::ready, nullptr, std::nullopt,
         R"({"type":"status","phase":"ready","target":null,"detail":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_event_text(c.phase, c.target, c.detail), c.text);
    EXPECT_EQ(kReconnectingText.size(), 32u);
    EXPECT_EQ(kSilentRadioText.size(), 120u);
}

TEST(RadioEvent, ValueEventsPutTheTypeFirst) {
    EXPECT_EQ(from_radio_event_text(nlohmann::json{{"id", 7}, {"configCompleteId", 5}}),
              R"({"type":"fromRadio","msg":{"configCompleteId":5,"id":7}})");
    EXPECT_EQ(sent_event_text(nlohmann::json{{"to", 1}}), R"({"type":"sent","packet":{"to":1}})");
    EXPECT_EQ(log_event_text("Router | hello"), R"({"type":"log","line":"Router | hello"})");
}

TEST(RadioSnapshot, EmptyPictureWithoutTarget) {
    auto value = radio_snapshot_json(RadioInfo{}, std::nullopt);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(json::json_to_text(*value),
              R"({"snapshot":{"channels":[],"complete":false,"config":[],"metadata":null,)"
              R"("moduleConfig":[],"myInfo":null,"nodes":[]},"target":null})");
}

TEST(RadioSnapshot, TargetKeysInByteOrderAndNodesByNumber) {
    RadioInfo info;
    for (std::uint32_t num : {9u, 2u}) {
        proto::FromRadio m;
        m.payload_variant.emplace<proto::FromRadio::node_info>().num = num;
        discovery::radio_info_apply(info, m);
    }
    auto value = radio_snapshot_json(info, link::ConnectTarget(TcpTarget{"h", 1}));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(json::json_to_text((*value)["target"]), R"({"host":"h","kind":"tcp","port":1})");
    EXPECT_EQ((*value)["snapshot"]["nodes"][0]["num"], 2);
    EXPECT_EQ((*value)["snapshot"]["nodes"][1]["num"], 9);
}

// A newer board, role or module kind never breaks the picture: the number is written.
TEST(RadioSnapshot, NumbersOurTablesLackAreWrittenAsNumbers) {
    RadioInfo info;
    proto::FromRadio node;
    auto& n = node.payload_variant.emplace<proto::FromRadio::node_info>();
    n.num = 7;
    n.user.emplace().hw_model = 250;
    n.user->role = 99;
    discovery::radio_info_apply(info, node);
    proto::FromRadio device;
    device.payload_variant.emplace<proto::FromRadio::config>()
        .payload_variant.emplace<proto::Config::device>()
        .role = 99;
    discovery::radio_info_apply(info, device);
    auto value = radio_snapshot_json(info, std::nullopt);
    ASSERT_TRUE(value.ok()) << value.message();
    EXPECT_EQ(json::json_to_text((*value)["snapshot"]["nodes"][0]),
              R"({"num":7,"user":{"hwModel":250,"role":99}})");
    EXPECT_EQ(json::json_to_text((*value)["snapshot"]["config"][0]), R"({"device":{"role":99}})");
    auto event = proto::from_radio_to_json(node);
    ASSERT_TRUE(event.ok()) << event.message();
    EXPECT_EQ(from_radio_event_text(*event),
              R"({"type":"fromRadio","msg":{"nodeInfo":{"num":7,"user":{"hwModel":250,"role":99}}}})");
}

proto::FromRadio channel(std::int32_t index, std::string name) {
    proto::FromRadio m;
    auto& c = m.payload_variant.emplace<proto::FromRadio::channel>();
    c.index = index;
    c.settings.emplace().name = std::move(name);
    return m;
}

proto::FromRadio lora(std::uint32_t hop_limit) {
    proto::FromRadio m;
    auto& c = m.payload_variant.emplace<proto::FromRadio::config>();
    c.payload_variant.emplace<proto::Config::lora>().hop_limit = hop_limit;
    return m;
}

TEST(RadioInfoApply, ChannelsByIndexAndOneSectionPerKind) {
    RadioInfo info;
    discovery::radio_info_apply(info, channel(1, "first"));
    discovery::radio_info_apply(info, channel(0, "primary"));
    discovery::radio_info_apply(info, channel(1, "later"));
    ASSERT_EQ(info.channels.size(), 2u);
    EXPECT_EQ(info.channels[0].index, 0);
    EXPECT_EQ(info.channels[1].settings->name, "later");

    discovery::radio_info_apply(info, lora(3));
    proto::FromRadio device;
    device.payload_variant.emplace<proto::FromRadio::config>().payload_variant.emplace<proto::Config::device>();
    discovery::radio_info_apply(info, device);
    discovery::radio_info_apply(info, lora(5));
    ASSERT_EQ(info.config.size(), 2u);
    EXPECT_EQ(info.config[0].payload_variant.index(), proto::Config::device);
    EXPECT_EQ(std::get<proto::Config::lora>(info.config[1].payload_variant).hop_limit, 5u);
    EXPECT_FALSE(info.complete);
}

}  // namespace
}  // namespace vantrel::radio
