// The device profile of a radio picture, the form that backups and exports write, and the
// channel link it carries.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "proto/codec.h"
#include "radio/radio_info.h"

namespace vantrel::backup {

inline constexpr std::string_view kChannelLinkHost = "meshtastic.org";

// "https://meshtastic.org/e/#" and the URL-safe unpadded base64 of a ChannelSet: the settings of
// the PRIMARY channels and, with `include_secondary`, the SECONDARY ones, by index (a stable
// order), empty settings for a channel without any; then the LoRa section when given.
std::string encode_channel_link(std::span<const proto::Channel> channels,
                                const std::optional<proto::Config::LoRaConfig>& lora,
                                bool include_secondary);

// The restorable settings of the radio in `picture`; empty texts count as absent.
proto::DeviceProfile build_channel_set(const radio::RadioInfo& picture,
                                       const std::optional<std::string>& canned_messages,
                                       const std::optional<std::string>& ringtone);

}  // namespace vantrel::backup
