// The page's commands over the connected radio's nodes: the node list and node actions, keys
// and contacts, traceroutes, telemetry and the packet statistics.
#pragma once

#include "app/dispatcher.h"

namespace vantrel::zozi {

// list_nodes, forget_node, node_action, request_info, accept_key, contact_share,
// contact_parse, contact_add, exchange_keys, traceroutes, traceroute, telemetry,
// telemetry_nodes and packet_stats; the mesh state on the key "zozi", the radio on "radio".
void register_node_commands(app::CommandTable& table);

}  // namespace vantrel::zozi
