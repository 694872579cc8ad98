// Store-and-forward, waypoint and remote GPIO commands through the dispatcher against the
// simulated radio.
#include "zozi/commands/mesh_extra_commands.h"

#include <gtest/gtest.h>

#include <tuple>

#include "proto/engine.h"
#include "radio/requests.h"
#include "support/command_scenario.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {
namespace {

using namespace std::chrono_literals;

// Runs the extra mesh commands by name with JSON arguments and compares the answer text, the
// packets sent and the events announced. A test first picks its radio with connect() or
// no_radio(), then may call mesh(), whose argument decides whether a history is open: with nullopt
// the waypoint list is refused. Refusals that must send nothing are proved by an unchanged packet
// count. The waypoint test has to move the clock between sends because of the 30 second limit.
std::string hex(const proto::Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

struct MeshExtra : vantrel::testing::CommandScenario {
    MeshExtra() { register_mesh_extra_commands(table); }

    static sim::SimConfig config() {
        auto c = three_nodes();
        c.hop_limit = 5;
        // The starting state of node(1)'s pins in the GPIO test, from which its expected reads are
        // worked out.
        c.nodes.at(1).gpio = 0xF0F0;
        return c;
    }
    // The result refers into p, so it mustn't outlive the packet. std::get throws for a packet
    // whose payload is not the decoded kind, which fails the test.
    const proto::Data& data_of(const proto::ZoziPacket& p) {
        return std::get<proto::ZoziPacket::decoded>(p.payload_variant);
    }
    std::size_t packets() const { return sent_packets().size(); }
};

TEST_F(MeshExtra, StoreForwardRoutersAndHistoryRequests) {
    connect(config());
    mesh(std::nullopt);
    EXPECT_EQ(run("store_forward_routers", Json::object()), "[]");
    zozi->routers = {{5, 1000}, {9, 3000}, {2, 3000}};
    // Listed by the time heard, newest first, and by node number where the times are equal: 2 and
    // 9 share 3000, so 2 leads, and 5 with 1000 comes last.
    EXPECT_EQ(run("store_forward_routers", Json::object()),
              R"([{"heard":3000,"node":2},{"heard":3000,"node":9},{"heard":1000,"node":5}])");

    const std::pair<std::uint32_t, std::string> requests[] = {
        {0, "08411a00"}, {60, "08411a02103c"}, {300, "08411a0310ac02"}};
    for (const auto& [minutes, payload] : requests) {
        // Any node gets the request, router or not.
        EXPECT_EQ(run("store_forward_request",
                      {{"router", node(2)}, {"channel", 1}, {"minutes", minutes}}),
                  "null");
        const auto p = last_sent();
        EXPECT_EQ(p.to, node(2));
        EXPECT_EQ(p.channel, 1u);
        EXPECT_TRUE(p.want_ack);
        EXPECT_EQ(p.hop_limit, 5u);
        EXPECT_EQ(p.hop_start, 5u);
        EXPECT_EQ(p.id % 2, 1u);
        EXPECT_LT(p.id, 0x80000000u);
        EXPECT_EQ(data_of(p).portnum, 65);
        EXPECT_EQ(hex(data_of(p).payload), payload) << minutes;
    }
    EXPECT_EQ(run("store_forward_request", {{"router", 1}, {"channel", 0}}),
              "error: invalid args `minutes` for command `store_forward_request`: command "
              "store_forward_request missing required key minutes");
}

TEST_F(MeshExtra, NoRadioConnected) {
    no_radio();
    mesh(std::nullopt);
    // The gpio_write arguments would be refused with a radio connected, since pin 99 and value 7
    // are out of range. Getting the same answer here shows that the radio is looked at first.
    const std::pair<const char*, Json> commands[] = {
        {"store_forward_request", {{"router", 1}, {"channel", 0}, {"minutes", 5}}},
        {"waypoint_send", {{"channel", 0}, {"waypoint", {{"latitudeI", 1}, {"longitudeI", 2}}}}},
        {"waypoint_delete", {{"id", 3}}},
        {"gpio_ready", Json::object()},
        {"gpio_write", {{"node", 1}, {"pin", 99}, {"value", 7}}},
        {"gpio_read", {{"node", 1}, {"mask", 1}}},
    };
    for (const auto& [name, args] : commands)
        EXPECT_EQ(run(name, args), "error: No radio connected") << name;
}

TEST_F(MeshExtra, WaypointSendListAndDelete) {
    connect(config());
    // Opens the history under the own node number; the list and the delete below need it.
    mesh(own());
    // Drops what connecting announced, so that the check after the refusals sees their events
    // alone.
    take_events();
    const std::string long_name(31, 'n');
    std::string three_byte_name;
    // The euro sign takes three bytes in UTF-8, so 11 of them make 33 bytes. The name is short in
    // characters and still over the limit of 30, which shows that bytes are counted.
    for (int i = 0; i < 11; ++i) three_byte_name += "\u20AC";
    const std::pair<Json, std::string> refused[] = {
        // The position comes first, even with a name too long.
        {{{"latitudeI", 1}, {"name", long_name}}, "A waypoint needs a position"},
        {{{"longitudeI", 1}}, "A waypoint needs a position"},
        {{{"latitudeI", 0}, {"longitudeI", 0}, {"name", long_name}},
         "The name is too long (30 bytes at most)"},
        {{{"latitudeI", 0}, {"longitudeI", 0}, {"name", three_byte_name}},
         "The name is too long (30 bytes at most)"},
        {{{"latitudeI", 0}, {"longitudeI", 0}, {"description", std::string(101, 'd')}},
         "The description is too long (100 bytes at most)"},
        // What can't be read is named, the reader's own words after it.
        {{{"latitudeI", "north"}},
         "The waypoint's `latitudeI` can't be read: invalid digit found in string"},
        {{{"latitudeI", 1}, {"longitudeI", 1}, {"expire", 1.5}},
         "The waypoint's `expire` can't be read: the value is neither an unsigned 32-bit integer "
         "nor "
         "a numeric string"},
        {{{"latitudeI", 1}, {"longitudeI", 1}, {"name", 5}},
         "The waypoint's `name` can't be read: invalid type: integer `5`, expected a string"},
        {{{"latitudeI", 1}, {"latitude_i", 1}},
         "The waypoint's `latitudeI` can't be read: duplicate field `latitudeI`"},
        {"here",
         "The waypoint can't be read: invalid type: string \"here\", expected struct "
         "meshtastic.Waypoint"},
    };
    for (const auto& [waypoint, text] : refused)
        EXPECT_EQ(run("waypoint_send", {{"channel", 1}, {"waypoint", waypoint}}), "error: " + text)
            << waypoint.dump();
    EXPECT_TRUE(take_events().empty());
    const std::size_t before = packets();

    // A new waypoint at 0, 0 with a 30-byte name: an odd id is drawn.
    const std::string name(30, 'c');
    const std::string answer =
        run("waypoint_send",
            {{"channel", 1},
             {"waypoint", {{"id", 0}, {"latitudeI", 0}, {"longitudeI", 0}, {"name", name}}}});
    // rfind with position 0 can match only at the very start, so a result of 0 means the answer
    // begins with this text.
    ASSERT_EQ(answer.rfind(R"({"id":)", 0), 0u) << answer;
    const auto row = Json::parse(answer);
    const auto id = row["id"].get<std::uint32_t>();
    EXPECT_EQ(id % 2, 1u);
    // The row is stamped by the same clock, and the comparison holds because the clock isn't moved
    // between the send and this call.
    const std::string updated = std::to_string(zozi->now_ms());
    EXPECT_EQ(answer, R"({"id":)" + std::to_string(id) + R"(,"fromNode":)" + std::to_string(own()) +
                          R"(,"channel":1,"waypoint":{"id":)" + std::to_string(id) +
                          R"(,"latitudeI":0,"longitudeI":0,"name":")" + name + R"("},"updated":)" +
                          updated + "}");
    ASSERT_EQ(packets(), before + 1);
    const auto sent = last_sent();
    EXPECT_EQ(sent.to, 0xFFFFFFFFu);
    EXPECT_EQ(sent.channel, 1u);
    EXPECT_TRUE(sent.want_ack);
    EXPECT_EQ(data_of(sent).portnum, 8);
    auto wire = proto::decode_as<proto::Waypoint>(data_of(sent).payload);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(wire.value().id, id);
    // A coordinate of 0 counts as given. A waypoint that lacks latitudeI was refused above.
    EXPECT_EQ(wire.value().latitude_i, 0);
    // The event has the same row with its keys in alphabetical order, so the answer text can't be
    // reused for it.
    EXPECT_EQ(
        take_events(),
        (std::vector<std::string>{R"(waypoint {"channel":1,"fromNode":)" + std::to_string(own()) +
                                  R"(,"id":)" + std::to_string(id) + R"(,"updated":)" + updated +
                                  R"(,"waypoint":{"id":)" + std::to_string(id) +
                                  R"(,"latitudeI":0,"longitudeI":0,"name":")" + name + R"("}})"}));
    EXPECT_EQ(run("waypoints", Json::object()), "[" + answer + "]");

    // One waypoint packet per 30 s: the second send changes nothing.
    EXPECT_EQ(
        run("waypoint_send", {{"channel", 0},
                              {"to", node(0)},
                              {"waypoint", {{"id", id}, {"latitudeI", 5}, {"longitudeI", 5}}}}),
        "error: The radio sends one waypoint every 30 seconds at most. Try again in 31 s.");
    // The refusal comes before both the packet and the row: the count stays as it was, and the
    // list still has the old position.
    EXPECT_EQ(packets(), before + 1);
    EXPECT_EQ(run("waypoints", Json::object()), "[" + answer + "]");

    // Unknown ids send nothing.
    EXPECT_EQ(run("waypoint_delete", {{"id", id + 2}}), "error: No such waypoint");
    EXPECT_EQ(packets(), before + 1);

    // Without this step the next send would be refused by the 30 second limit.
    advance(30s, 1s);
    // Sending again with the same id replaces the row, to one node.
    const std::string again =
        run("waypoint_send", {{"channel", 2},
                              {"to", node(0)},
                              {"waypoint", {{"id", id}, {"latitudeI", 5}, {"longitudeI", 6}}}});
    EXPECT_EQ(Json::parse(again)["id"], id);
    EXPECT_EQ(last_sent().to, node(0));
    EXPECT_EQ(run("waypoints", Json::object()), "[" + again + "]");
    // Clears the event of the second send, so the delete's event stands alone below.
    take_events();

    advance(30s, 1s);
    EXPECT_EQ(run("waypoint_delete", {{"id", id}}), "null");
    const auto withdrawn = last_sent();
    // The row's last send went to node(0) only, but the withdrawal goes to the broadcast address,
    // on channel 2, which that send stored.
    EXPECT_EQ(withdrawn.to, 0xFFFFFFFFu);
    EXPECT_EQ(withdrawn.channel, 2u);
    auto expired = proto::decode_as<proto::Waypoint>(data_of(withdrawn).payload);
    ASSERT_TRUE(expired.ok());
    // The withdrawal is the stored waypoint with an expiry of 1, as the longitude 6 of the second
    // send shows.
    EXPECT_EQ(expired.value().expire, 1u);
    EXPECT_EQ(expired.value().longitude_i, 6);
    EXPECT_EQ(take_events(), (std::vector<std::string>{R"(waypoint {"deleted":true,"id":)" +
                                                       std::to_string(id) + "}"}));
    EXPECT_EQ(run("waypoints", Json::object()), "[]");
}

// Sending needs the radio alone: the packet goes out and one event is announced even though no row
// can be listed. Listing and deleting work on the stored rows and are refused.
TEST_F(MeshExtra, WaypointsWithoutAnOpenHistory) {
    connect(config());
    mesh(std::nullopt);
    const std::string answer =
        run("waypoint_send",
            {{"channel", 0}, {"waypoint", {{"id", 7}, {"latitudeI", 1}, {"longitudeI", 2}}}});
    EXPECT_EQ(answer.rfind(R"({"id":7,"fromNode":)", 0), 0u) << answer;
    EXPECT_EQ(data_of(last_sent()).portnum, 8);
    EXPECT_EQ(take_events().size(), 1u);
    EXPECT_EQ(run("waypoints", Json::object()),
              "error: This radio's history isn't open (locked, or not connected)");
    EXPECT_EQ(run("waypoint_delete", {{"id", 7}}), "error: " + std::string(kHistoryNotOpenText));
}

TEST_F(MeshExtra, GpioReadyWriteAndRead) {
    connect(config());
    EXPECT_EQ(run("gpio_ready", Json::object()), "null");

    // The first row has a wrong pin and a wrong value, and the error names the pin, so that is
    // checked first.
    const std::pair<Json, std::string> refused[] = {
        {{{"node", node(1)}, {"pin", 64}, {"value", 5}}, "GPIO 64 doesn't exist (0 to 63)"},
        {{{"node", node(1)}, {"pin", 3}, {"value", 2}}, "A pin is set to 0 or 1, not 2"},
    };
    const std::size_t before = packets();
    for (const auto& [args, text] : refused) EXPECT_EQ(run("gpio_write", args), "error: " + text);
    EXPECT_EQ(packets(), before);

    // Checks where the last packet went and returns its decoded message. A lambda with a return
    // value can't use ASSERT, so after a failed decode it returns an empty message.
    auto hardware = [&] {
        const auto p = last_sent();
        EXPECT_EQ(p.to, node(1));
        EXPECT_EQ(p.channel, 2u);  // the "gpio" channel
        EXPECT_EQ(data_of(p).portnum, 2);
        auto m = proto::decode_hardware_message(data_of(p).payload);
        EXPECT_TRUE(m.ok());
        return m.ok() ? m.value() : proto::HardwareMessage{};
    };
    // Pin n is bit n of the mask. For pin 63, 1 shifted by 63 gives 9223372036854775808, and
    // setting it to 1 puts the same bit in the value.
    EXPECT_EQ(run("gpio_write", {{"node", node(1)}, {"pin", 63}, {"value", 1}}), "null");
    auto m = hardware();
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.gpio_mask, 9223372036854775808u);
    EXPECT_EQ(m.gpio_value, 9223372036854775808u);
    // Pin 4 gives the mask 16, and the 0 in the value clears that pin. The node's starting 0xF0F0
    // becomes 0xF0E0, with bit 63 still set.
    EXPECT_EQ(run("gpio_write", {{"node", node(1)}, {"pin", 4}, {"value", 0}}), "null");
    m = hardware();
    EXPECT_EQ(m.gpio_mask, 16u);
    EXPECT_EQ(m.gpio_value, 0u);

    // The node holds 0x8000'0000'0000'F0E0 now; bits outside the mask never come back.
    EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", 9223372036854775808u + 0xFF}}),
              "9223372036854776032");
    // The read above kept bit 63 and the low byte 0xE0, which is 224: 9223372036854775808 + 224 is
    // 9223372036854776032. The 0xF000 part lay outside the mask.
    EXPECT_EQ(hardware().type, 4);
    EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", 0}}), "0");
    EXPECT_EQ(hardware().gpio_mask, 0u);
    // The page sends the mask as decimal digits: a JavaScript number can't hold pin 57 and up.
    const std::pair<std::string, std::uint64_t> digits[] = {
        {"9223372036854775808", 9223372036854775808u},  // pin 63
        {"144115188075855872", 144115188075855872u},    // pin 57
        {"18446744073709551615", 18446744073709551615u},
        {"0", 0},
    };
    for (const auto& [text, mask] : digits) {
        // The expected answer is the node's state cut to the mask: pin 63 is set and gives its own
        // bit, pin 57 is clear and gives 0.
        EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", text}}),
                  std::to_string(0x8000'0000'0000'F0E0u & mask));
        EXPECT_EQ(hardware().gpio_mask, mask);
    }
    // The first text is one more than the largest 64-bit value. The others have a sign, a prefix,
    // a space or nothing at all: digits alone are accepted, with no trimming.
    for (const std::string bad : {"18446744073709551616", "-1", "+1", "0x10", " 1", ""})
        EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", bad}}),
                  "error: invalid args `mask` for command `gpio_read`: invalid value: string \"" +
                      bad + "\", expected u64 in decimal digits");
    EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", -1}}),
              "error: invalid args `mask` for command `gpio_read`: invalid value: integer `-1`, "
              "expected u64");
    EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", 1.5}}),
              "error: invalid args `mask` for command `gpio_read`: invalid type: floating point "
              "`1.5`, expected u64");
}

// Requests that act on one node refuse the broadcast address; every packet goes out on a
// channel in use. Nothing is sent for a refusal.
TEST_F(MeshExtra, BroadcastTargetsAndChannelsNotInUseAreRefused) {
    connect(config());
    mesh(std::nullopt);
    const std::string every = radio::one_node(0xFFFFFFFFu).message();
    // 4294967295 is 0xFFFFFFFF, the broadcast address as a node, but as a channel just a number
    // above 7. Channels 5 and 6 lie within 0 to 7 and are refused because the radio doesn't use
    // them.
    const std::tuple<const char*, Json, std::string> refused[] = {
        {"gpio_write", {{"node", 0xFFFFFFFFu}, {"pin", 3}, {"value", 1}}, every},
        {"gpio_read", {{"node", 0xFFFFFFFFu}, {"mask", 1}}, every},
        {"store_forward_request", {{"router", 4294967295u}, {"channel", 0}, {"minutes", 5}}, every},
        {"store_forward_request",
         {{"router", node(2)}, {"channel", 4294967295u}, {"minutes", 5}},
         "There is no channel 4294967295; channels are numbered 0 to 7"},
        {"store_forward_request",
         {{"router", node(2)}, {"channel", 5}, {"minutes", 5}},
         "Channel 5 isn't in use on this radio"},
        {"waypoint_send",
         {{"channel", 6}, {"waypoint", {{"latitudeI", 1}, {"longitudeI", 2}}}},
         "Channel 6 isn't in use on this radio"},
    };
    const std::size_t before = packets();
    for (const auto& [name, args, text] : refused)
        EXPECT_EQ(run(name, args), "error: " + text) << name << " " << args.dump();
    EXPECT_EQ(packets(), before);
}

TEST_F(MeshExtra, GpioNeedsAChannelNamedGpio) {
    auto c = config();
    // The name must match as a whole and in case: GPIO differs in case and gpio2 has one character
    // more, so neither counts.
    c.channel_names = {"", "GPIO", "gpio2"};
    connect(c);
    const std::string text =
        "error: No channel named \"gpio\". Add one with the same key on both radios (Radio "
        "settings \u203A Channels, or --ch-add gpio), so only your radios can use this";
    EXPECT_EQ(run("gpio_ready", Json::object()), text);
    EXPECT_EQ(run("gpio_write", {{"node", node(1)}, {"pin", 1}, {"value", 1}}), text);
    EXPECT_EQ(run("gpio_read", {{"node", node(1)}, {"mask", 1}}), text);
}

}  // namespace
}  // namespace vantrel::zozi
