/*
 * Checks the JSON text that radio state and messages are turned into: small cases against literal
 * strings, a full picture against a separately built tree. full_exchange applies a series of
 * FromRadio messages to a RadioInfo and keeps both, so the same input feeds the snapshot
 * comparison and the event comparison. Comparing parsed JSON ignores the order of object members
 * but not of arrays, so member order rests on the literal strings. The last test drives
 * radio_info_apply alone, where a later message replaces the stored entry for the same channel
 * index or configuration kind.
 */
#include "radio/radio_event.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "proto/json_write.h"
#include "proto/json_write_records.h"
#include "radio/radio_info.h"

namespace vantrel::radio {
namespace {

using link::BleTarget;
using link::SerialTarget;
using link::TcpTarget;

TEST(RadioEvent, StatusEventsKeepTheirMemberOrder) {
    // No port is given, so the expected text below also fixes the default of 4403.
    const link::ConnectTarget tcp = TcpTarget{"radio.local"};
    const link::ConnectTarget serial = SerialTarget{"/dev/ttyUSB0"};
    const link::ConnectTarget ble = BleTarget{"0A:1B", "Mesh \"1\""};
    struct Case {
        RadioPhase phase;
        // Points at one of the locals above; null stands for no target and is written as
        // "target":null.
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
    // The size counts UTF-8 bytes, not characters: 29 ASCII characters plus 3 bytes for the
    // ellipsis make 32.
    EXPECT_EQ(kReconnectingText.size(), 32u);
    EXPECT_EQ(kSilentRadioText.size(), 120u);
}

// Folds a failure into the string, so a comparison with the expected JSON prints the error instead
// of dereferencing a failed result.
std::string text_of(const Result<std::string>& text) {
    return text ? *text : "error: " + text.message();
}

TEST(RadioEvent, RecordEventsPutTheTypeFirst) {
    proto::FromRadio done;
    done.id = 7;
    done.payload_variant.emplace<proto::FromRadio::config_complete_id>(5);
    EXPECT_EQ(text_of(from_radio_event_text(done)),
              R"({"type":"fromRadio","msg":{"id":7,"configCompleteId":5}})");
    proto::ZoziPacket packet;
    // Only this field is set, and only it appears in the expected text: fields left at their
    // defaults are not written.
    packet.to = 1;
    EXPECT_EQ(text_of(sent_event_text(packet)), R"({"type":"sent","packet":{"to":1}})");
    EXPECT_EQ(log_event_text("Router | hello"), R"({"type":"log","line":"Router | hello"})");
}

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and a null
// JSON value is returned, which then fails the caller's comparison as well.
nlohmann::json snapshot_of(const RadioInfo& info,
                           const std::optional<link::ConnectTarget>& target) {
    auto text = radio_snapshot_text(info, target);
    EXPECT_TRUE(text.ok()) << text.message();
    return text.ok() ? nlohmann::json::parse(text->text) : nlohmann::json();
}

// Without data the keys are still there: single records become null and lists become [], so a
// reader of the snapshot finds the same shape before any message has arrived.
TEST(RadioSnapshot, EmptyPictureWithoutTarget) {
    auto text = radio_snapshot_text(RadioInfo{}, std::nullopt);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->text,
              R"({"target":null,"snapshot":{"myInfo":null,"metadata":null,"nodes":[],"config":[],)"
              R"("moduleConfig":[],"channels":[],"complete":false}})");
}

// A target in its tagged form, as the connect command takes it back.
nlohmann::json target_tree(const link::ConnectTarget& target) {
    using nlohmann::json;
    if (const auto* t = std::get_if<link::SerialTarget>(&target))
        return {{"kind", "serial"}, {"port", t->port}};
    if (const auto* t = std::get_if<link::TcpTarget>(&target))
        return {{"kind", "tcp"}, {"host", t->host}, {"port", t->port}};
    // The last alternative is taken with std::get, so a target of any further kind would throw
    // here instead of being written as BLE.
    const auto& t = std::get<link::BleTarget>(target);
    return {{"kind", "ble"}, {"id", t.id}, {"name", t.name}};
}

// The picture as the page has always had it: a tree of the codec's tree writers (floats widened
// to 64 bits, NaN as null), the target in its tagged form.
nlohmann::json tree_snapshot(const RadioInfo& p, const std::optional<link::ConnectTarget>& target) {
    using nlohmann::json;
    json s = json::object();
    // The writers return results that are dereferenced unchecked, here and below; the pictures
    // passed in must therefore be ones the writers accept.
    s["myInfo"] = p.my_info ? *proto::to_json(*p.my_info) : json(nullptr);
    s["metadata"] = p.metadata ? *proto::to_json(*p.metadata) : json(nullptr);
    s["nodes"] = json::array();
    // The map's key is dropped because each node carries its own number. The map's iteration order
    // becomes the array's order, which the comparison does check.
    for (const auto& [num, node] : p.nodes) s["nodes"].push_back(*proto::node_info_to_json(node));
    s["config"] = json::array();
    for (const auto& c : p.config) s["config"].push_back(*proto::config_to_json(c));
    s["moduleConfig"] = json::array();
    for (const auto& c : p.module_config)
        s["moduleConfig"].push_back(*proto::module_config_to_json(c));
    s["channels"] = json::array();
    for (const auto& c : p.channels) s["channels"].push_back(*proto::channel_to_json(c));
    s["complete"] = p.complete;
    return {{"target", target ? target_tree(*target) : json(nullptr)}, {"snapshot", s}};
}

// The configuration exchange of a radio that has heard three nodes, and the picture it gives.
struct Exchange {
    std::vector<proto::FromRadio> messages;
    RadioInfo info;
};

// Builds the picture through radio_info_apply, not by filling RadioInfo directly, so the snapshot
// is tested on what the messages really produce.
Exchange full_exchange() {
    Exchange x;
    const auto apply = [&](auto&& fill) {
        proto::FromRadio m;
        fill(m);
        discovery::radio_info_apply(x.info, m);
        // The move comes last, since radio_info_apply still has to read the message.
        x.messages.push_back(std::move(m));
    };
    apply([](proto::FromRadio& m) {
        auto& my = m.payload_variant.emplace<proto::FromRadio::my_info>();
        my.my_node_num = 0x0BADCAFE;
        // Holds a zero byte and one above 0x7F, so the value survives only if it is handled as
        // bytes and not as a C string.
        my.device_id = {0x00, 0xFF, 0x10};
        my.pio_env = "rak4631";
    });
    apply([](proto::FromRadio& m) {
        auto& md = m.payload_variant.emplace<proto::FromRadio::metadata>();
        md.firmware_version = "2.8.0";
        md.hasWifi = true;
        md.hw_model = 9;
    });
    // The numbers arrive out of order, and 0xFFFFFFFE doesn't fit a signed 32-bit integer: treated
    // as one it would come out as -2.
    for (std::uint32_t num : {9u, 2u, 0xFFFFFFFEu}) {
        apply([&](proto::FromRadio& m) {
            auto& n = m.payload_variant.emplace<proto::FromRadio::node_info>();
            n.num = num;
            // JSON has no NaN, so node 2 must show null. The other two nodes carry a float that 32
            // bits can't hold exactly.
            n.snr = num == 2 ? std::numeric_limits<float>::quiet_NaN() : 6.2f;
            n.last_heard = 1700000000;
            n.hops_away = 0;
            n.is_favorite = num == 9;
            auto& u = n.user.emplace();
            // The last decimal digit keeps the ids distinct: 9 gives !00000009, 2 gives !00000002,
            // and 0xFFFFFFFE, which is 4294967294, gives !00000004.
            u.id = "!0000000" + std::to_string(num % 10);
            // The umlaut takes two bytes in UTF-8 and the quotes must be escaped in the JSON text.
            u.long_name = "Nöde \"" + std::to_string(num) + "\"";
            u.hw_model = num == 9 ? 250 : 9;  // 250: a board our tables lack
            // The cast keeps the low byte, so node 0xFFFFFFFE gets 32 bytes of 0xFE.
            u.public_key = proto::Bytes(32, static_cast<std::uint8_t>(num));
            auto& pos = n.position.emplace();
            pos.latitude_i = 525200000;
            pos.longitude_i = -134050000;
            auto& dm = n.device_metrics.emplace();
            dm.battery_level = 101;
            dm.voltage = 4.1f;
            dm.channel_utilization = 0.1f;
        });
    }
    apply([](proto::FromRadio& m) {
        auto& lora = m.payload_variant.emplace<proto::FromRadio::config>()
                         .payload_variant.emplace<proto::Config::lora>();
        lora.hop_limit = 3;
        lora.override_frequency = 869.525f;
        lora.ignore_incoming = {1, 2};
    });
    apply([](proto::FromRadio& m) {
        m.payload_variant.emplace<proto::FromRadio::config>()
            .payload_variant.emplace<proto::Config::device>()
            .role = 99;
    });
    apply([](proto::FromRadio& m) {
        m.payload_variant.emplace<proto::FromRadio::moduleConfig>()
            .payload_variant.emplace<proto::ModuleConfig::mqtt>()
            .address = "mqtt.example";
    });
    // Sent with the secondary channel first, so arrival order and index order differ.
    for (std::int32_t index : {1, 0}) {
        apply([&](proto::FromRadio& m) {
            auto& c = m.payload_variant.emplace<proto::FromRadio::channel>();
            c.index = index;
            c.role = index == 0 ? 1 : 2;
            auto& settings = c.settings.emplace();
            settings.name = index == 0 ? "" : "Team";
            settings.psk = {0x01};
        });
    }
    // Marks the picture as complete; the test that uses this exchange requires the flag.
    apply([](proto::FromRadio& m) {
        m.payload_variant.emplace<proto::FromRadio::config_complete_id>(7);
    });
    return x;
}

TEST(RadioSnapshot, TheTextIsTheTreeThePageHadForAFullPicture) {
    const Exchange x = full_exchange();
    const RadioInfo& info = x.info;
    // Guards the comparison below: had the messages not been applied, both sides could be equal
    // and nearly empty.
    ASSERT_EQ(info.nodes.size(), 3u);
    ASSERT_TRUE(info.complete);
    const std::optional<link::ConnectTarget> targets[] = {
        std::nullopt, link::ConnectTarget(TcpTarget{"radio.local", 4403}),
        link::ConnectTarget(SerialTarget{"/dev/ttyUSB0"}),
        link::ConnectTarget(BleTarget{"0A:1B", "Mesh"})};
    // Compared as parsed values, once without a target and once for each target kind.
    for (const auto& target : targets)
        EXPECT_EQ(snapshot_of(info, target), tree_snapshot(info, target));
    // Nodes by number, 32-bit floats widened as the tree had them.
    const auto text = radio_snapshot_text(info, std::nullopt);
    ASSERT_TRUE(text.ok());
    // 6.2 has no exact 32-bit form; the nearest float, widened to 64 bits, prints as
    // 6.199999809265137. Writing the float with its own shortest digits would give 6.2 and fail
    // here.
    EXPECT_NE(text->text.find(R"("snr":6.199999809265137)"), std::string::npos) << text->text;
    const auto value = nlohmann::json::parse(text->text);
    // Node 2 leads although node 9 was sent first.
    EXPECT_EQ(value["snapshot"]["nodes"][0]["num"], 2);
    EXPECT_EQ(value["snapshot"]["nodes"][0]["snr"], nullptr);
    // The largest number comes last and stays positive, so nodes are ordered and written as
    // unsigned.
    EXPECT_EQ(value["snapshot"]["nodes"][2]["num"], 0xFFFFFFFEu);
    // Each message of the exchange reaches the page as the same value too.
    for (const auto& m : x.messages) {
        auto event = from_radio_event_text(m);
        ASSERT_TRUE(event.ok()) << event.message();
        // Parsed before comparing, because the tree on the other side doesn't keep the order in
        // which the event's text lists its members.
        EXPECT_EQ(nlohmann::json::parse(*event),
                  (nlohmann::json{{"type", "fromRadio"}, {"msg", *proto::from_radio_to_json(m)}}))
            << *event;
    }
}

// A newer board, role or module kind never breaks the picture: the number is written.
TEST(RadioSnapshot, NumbersOurTablesLackAreWrittenAsNumbers) {
    RadioInfo info;
    proto::FromRadio node;
    auto& n = node.payload_variant.emplace<proto::FromRadio::node_info>();
    n.num = 7;
    n.user.emplace().hw_model = 250;
    // Goes through the user made on the line above; a second emplace would build a new one and
    // lose the hardware model.
    n.user->role = 99;
    discovery::radio_info_apply(info, node);
    proto::FromRadio device;
    device.payload_variant.emplace<proto::FromRadio::config>()
        .payload_variant.emplace<proto::Config::device>()
        .role = 99;
    discovery::radio_info_apply(info, device);
    auto text = radio_snapshot_text(info, std::nullopt);
    ASSERT_TRUE(text.ok()) << text.message();
    // The fragment runs from bracket to bracket, so it also shows that unset node and user fields
    // are left out.
    EXPECT_NE(text->text.find(R"("nodes":[{"num":7,"user":{"hwModel":250,"role":99}}])"),
              std::string::npos)
        << text->text;
    EXPECT_NE(text->text.find(R"("config":[{"device":{"role":99}}])"), std::string::npos)
        << text->text;
    // The same node as a single event must agree with the snapshot: an unknown number is written,
    // not reported as an error.
    EXPECT_EQ(
        text_of(from_radio_event_text(node)),
        R"({"type":"fromRadio","msg":{"nodeInfo":{"num":7,"user":{"hwModel":250,"role":99}}}})");
}

// Leaves the role unset; the tests here look only at the index and the name.
proto::FromRadio channel(std::int32_t index, std::string name) {
    proto::FromRadio m;
    auto& c = m.payload_variant.emplace<proto::FromRadio::channel>();
    c.index = index;
    c.settings.emplace().name = std::move(name);
    return m;
}

// The hop limit serves as a marker that tells two sections of the same kind apart.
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
    // Has the index of the first message, so it must replace that entry and not add a third.
    discovery::radio_info_apply(info, channel(1, "later"));
    ASSERT_EQ(info.channels.size(), 2u);
    EXPECT_EQ(info.channels[0].index, 0);
    EXPECT_EQ(info.channels[1].settings->name, "later");

    discovery::radio_info_apply(info, lora(3));
    proto::FromRadio device;
    // An emplaced section with nothing set still counts as a section of its kind.
    device.payload_variant.emplace<proto::FromRadio::config>()
        .payload_variant.emplace<proto::Config::device>();
    discovery::radio_info_apply(info, device);
    discovery::radio_info_apply(info, lora(5));
    // Three messages but two kinds: the second lora section takes the place of the first. This is
    // an ASSERT because the lines below index into the list.
    ASSERT_EQ(info.config.size(), 2u);
    // The device section stands first although a lora section arrived before it. The enumerator
    // doubles as the variant's index, which is why index() can be compared with it.
    EXPECT_EQ(info.config[0].payload_variant.index(), proto::Config::device);
    EXPECT_EQ(std::get<proto::Config::lora>(info.config[1].payload_variant).hop_limit, 5u);
    // No config_complete_id was applied, and channels and sections alone must not make the picture
    // complete.
    EXPECT_FALSE(info.complete);
}

}  // namespace
}  // namespace vantrel::radio
