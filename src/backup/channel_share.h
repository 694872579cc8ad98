// The channel link that shares a radio's channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "proto/codec.h"

namespace vantrel::backup {

// The link with the LoRa section of `config`. With `index`: only the channels of that index,
// each sent as the link's primary channel; without: the primary and every secondary channel.
std::string share_channels_link(std::span<const proto::Config> config,
                                std::span<const proto::Channel> channels,
                                std::optional<std::int32_t> index);

}  // namespace vantrel::backup
