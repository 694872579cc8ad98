// The session's picture of the connected radio: what the radio has told about itself.
#pragma once

#include <optional>

#include "discovery/serial_probe.h"
#include "proto/codec.h"

namespace vantrel::radio {

// The one picture type, shared with the probe; discovery::radio_info_apply applies a message
// (a config_complete_id sets complete whatever its value: the session checks the nonce).
using RadioInfo = discovery::RadioInfo;

// The own node's entry of the node map; none while my info or the entry is missing.
std::optional<proto::NodeInfo> own_node_info(const RadioInfo& info);

}  // namespace vantrel::radio
