// A radio picture for the backup tests: own node 42 with its user and position, a LoRa and a
// position section, one primary channel.
#pragma once

#include "radio/radio_info.h"

namespace vantrel::backup::testing {

inline radio::RadioInfo node_42_picture() {
    radio::RadioInfo info;
    info.complete = true;
    info.my_info.emplace().my_node_num = 42;
    proto::NodeInfo node;
    node.num = 42;
    auto& user = node.user.emplace();
    user.long_name = "Base camp";
    user.short_name = "BC";
    auto& pos = node.position.emplace();
    pos.latitude_i = 515000000;
    pos.longitude_i = -1000000;
    info.nodes[42] = node;
    proto::Config lora;
    auto& l = lora.payload_variant.emplace<proto::Config::LoRaConfig>();
    l.region = 3;
    l.use_preset = true;
    proto::Config position;
    position.payload_variant.emplace<proto::Config::PositionConfig>().fixed_position = true;
    info.config = {lora, position};
    proto::Channel primary;
    primary.role = 1;
    primary.settings.emplace().name = "base";
    info.channels = {primary};
    return info;
}

}  // namespace vantrel::backup::testing
