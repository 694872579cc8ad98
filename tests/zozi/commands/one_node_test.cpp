// Every command that acts on one node refuses node 0 and, unless it may go to every node, the
// broadcast address: answered at once with the one sentence, nothing sent to the radio.
#include <gtest/gtest.h>

#include <tuple>

#include "changes/commands/changes_commands.h"
#include "diagnostics/commands/conn_test_commands.h"
#include "radio/commands/radio_commands.h"
#include "support/command_scenario.h"
#include "zozi/commands/mesh_extra_commands.h"
#include "zozi/commands/message_commands.h"
#include "zozi/commands/node_commands.h"

namespace vantrel::zozi {
namespace {

constexpr std::uint32_t kEvery = 0xFFFFFFFF;

// Registers six command groups in one table, so that a name in the test's rows reaches its
// handler. A row for a command from another group also needs that group's registration in this
// constructor.
struct OneNode : vantrel::testing::CommandScenario {
    OneNode() {
        register_mesh_extra_commands(table);
        register_message_commands(table);
        register_node_commands(table);
        radio::register_radio_commands(table);
        changes::register_changes_commands(table);
        diagnostics::register_conn_test_commands(table);
    }
};

TEST_F(OneNode, NodeZeroAndTheBroadcastAddressAreNoNode) {
    connect();
    mesh(own());
    const std::string none =
        "!00000000 isn't one node (!00000000 is no node's number and "
        "!ffffffff means every node); choose one node";
    const std::string every =
        "!ffffffff isn't one node (!00000000 is no node's number and "
        "!ffffffff means every node); choose one node";
    const Json spot = {{"latitudeI", 1}, {"longitudeI", 2}};
    // Builds a packet whose first array element is the destination. The same builder gives the
    // refused packet to node 0 and the accepted one to the broadcast address, so the two differ in
    // nothing but that number.
    const auto raw = [](std::uint32_t to) {
        return Json{{"packet", Json::array({to, 0, 256, "text", "x", false, false, nullptr})}};
    };
    // Command, arguments and failure text. The text leaves out the "error: " prefix, which the
    // loop adds. A conversation with node 0 is the exception to the shared sentence: its key is
    // already refused as unknown.
    const std::tuple<const char*, Json, std::string> refused[] = {
        {"node_action", {{"node", 0}, {"action", "favorite"}}, none},
        {"node_action", {{"node", kEvery}, {"action", "favorite"}}, every},
        {"node_action", {{"node", 0}, {"action", "remove"}}, none},
        {"gpio_write", {{"node", 0}, {"pin", 3}, {"value", 1}}, none},
        {"gpio_read", {{"node", 0}, {"mask", 1}}, none},
        {"send_message", {{"conv", "dm:0"}, {"text", "x"}}, "Unknown conversation dm:0"},
        {"waypoint_send", {{"channel", 0}, {"to", 0}, {"waypoint", spot}}, none},
        {"send_raw_packet", raw(0), none},
        {"device_action", {{"dest", 0}, {"action", "reboot"}}, none},
        {"device_action", {{"dest", kEvery}, {"action", "reboot"}}, every},
        {"read_remote", {{"node", 0}}, none},
        {"get_extras", {{"dest", 0}}, none},
        {"get_extras", {{"dest", kEvery}}, every},
        {"traceroute", {{"node", 0}}, none},
        {"request_info", {{"node", 0}, {"what", "position"}}, none},
        {"request_info", {{"node", 0}, {"what", "telemetry"}}, none},
        {"exchange_keys", {{"node", 0}}, none},
        {"store_forward_request", {{"router", 0}, {"channel", 0}, {"minutes", 5}}, none},
        {"connection_test", {{"plan", {{"node", 0}, {"packets", 1}}}}, none},
    };
    // Counted after connect() and mesh(), so packets sent while setting up don't matter; the
    // checks below look at the difference alone.
    const std::size_t before = sent_packets().size();
    for (const auto& [name, args, text] : refused)
        EXPECT_EQ(run(name, args), "error: " + text) << name << " " << args.dump();
    // Checked once after the loop: a single packet from one of the rows fails it, even if that row
    // answered with the right sentence.
    EXPECT_EQ(sent_packets().size(), before);

    // Where every node may be the destination, the broadcast address is one.
    EXPECT_EQ(run("send_raw_packet", raw(kEvery)).find("error"), std::string::npos);
    EXPECT_EQ(
        run("waypoint_send", {{"channel", 0}, {"to", kEvery}, {"waypoint", spot}}).find("error"),
        std::string::npos);
    // One packet for each of the two accepted sends. Without this, a command that answers without
    // an error but sends nothing would pass.
    EXPECT_EQ(sent_packets().size(), before + 2);
}

}  // namespace
}  // namespace vantrel::zozi
