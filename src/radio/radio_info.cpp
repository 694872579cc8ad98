#include "radio/radio_info.h"

#include <algorithm>

namespace vantrel::radio {

namespace {

// Replaces the stored entry of the same kind (the variant index) with `item`, at the end.
template <class T>
void replace_kind(std::vector<T>& list, const T& item) {
    const auto kind = item.payload_variant.index();
    std::erase_if(list, [&](const T& e) { return e.payload_variant.index() == kind; });
    list.push_back(item);
}

}  // namespace

void apply_from_radio(RadioInfo& info, const proto::FromRadio& m) {
    using F = proto::FromRadio;
    const auto& v = m.payload_variant;
    switch (v.index()) {
        case F::my_info: info.my_info = std::get<F::my_info>(v); break;
        case F::node_info: {
            const auto& node = std::get<F::node_info>(v);
            info.nodes[node.num] = node;
            break;
        }
        case F::config: replace_kind(info.config, std::get<F::config>(v)); break;
        case F::moduleConfig: replace_kind(info.module_config, std::get<F::moduleConfig>(v)); break;
        case F::channel: {
            const auto& channel = std::get<F::channel>(v);
            std::erase_if(info.channels,
                          [&](const proto::Channel& c) { return c.index == channel.index; });
            info.channels.push_back(channel);
            std::stable_sort(info.channels.begin(), info.channels.end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; });
            break;
        }
        case F::metadata: info.metadata = std::get<F::metadata>(v); break;
        case F::config_complete_id: info.complete = true; break;
        default: break;
    }
}

std::optional<proto::NodeInfo> own_node_info(const RadioInfo& info) {
    if (!info.my_info) return std::nullopt;
    auto it = info.nodes.find(info.my_info->my_node_num);
    if (it == info.nodes.end()) return std::nullopt;
    return it->second;
}

}  // namespace vantrel::radio
