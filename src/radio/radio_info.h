// The session's picture of the connected radio: what the radio has told about itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "proto/codec.h"

namespace vantrel::radio {

struct RadioInfo {
    std::vector<proto::Config> config;               // at most one per section kind
    std::vector<proto::ModuleConfig> module_config;  // at most one per module kind
    std::vector<proto::Channel> channels;            // at most one per index, by index
    std::optional<proto::MyNodeInfo> my_info;
    std::optional<proto::DeviceMetadata> metadata;
    std::map<std::uint32_t, proto::NodeInfo> nodes;
    bool complete = false;

    friend bool operator==(const RadioInfo&, const RadioInfo&) = default;
};

// Applies one message; a config_complete_id sets complete whatever its value (the caller
// checks the nonce). Variants that describe no part of the radio change nothing.
void apply_from_radio(RadioInfo& info, const proto::FromRadio& message);

// The own node's entry of the node map; none while my info or the entry is missing.
std::optional<proto::NodeInfo> own_node_info(const RadioInfo& info);

}  // namespace vantrel::radio
