/*
 * Looks up the radio's own reported number in the node map and returns a copy.
 */
#include "radio/radio_info.h"

namespace vantrel::radio {

std::optional<proto::NodeInfo> own_node_info(const RadioInfo& info) {
    if (!info.my_info) return std::nullopt;
    auto it = info.nodes.find(info.my_info->my_node_num);
    if (it == info.nodes.end()) return std::nullopt;
    return it->second;
}

}  // namespace vantrel::radio
