// What one remote read returned for a node, kept in the Radio until the next connection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/codec.h"

namespace vantrel::radio {

struct RemoteSettings {
    std::uint32_t node = 0;
    std::optional<proto::User> owner;
    std::optional<proto::DeviceMetadata> metadata;
    std::vector<proto::Config> config;  // in the order the answers arrived
    std::vector<proto::ModuleConfig> module_config;
    std::vector<proto::Channel> channels;
};

}  // namespace vantrel::radio
