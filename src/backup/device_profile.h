// The device profile of a radio picture, the form that backups and exports write, and the
// channel link it carries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/codec.h"
#include "radio/radio_info.h"
#include "util/result.h"

namespace vantrel::backup {

inline constexpr std::string_view kChannelLinkHost = "meshtastic.org";

// "https://meshtastic.org/e/#" and the URL-safe unpadded base64 of a ChannelSet: the settings of
// the PRIMARY channels and, with `include_secondary`, the SECONDARY ones, by index (a stable
// order), empty settings for a channel without any; then the LoRa section when given.
std::string encode_channel_link(std::span<const proto::Channel> channels,
                                const std::optional<proto::Config::LoRaConfig>& lora,
                                bool include_secondary);

// A channel link taken apart: its channel settings in link order, its LoRa section, and whether
// it asks to add the channels rather than replace them ("?add=true").
struct ChannelLink {
    std::vector<proto::ChannelSettings> settings;
    std::optional<proto::Config::LoRaConfig> lora;
    bool add = false;
};

// The link's payload is what follows its last "#" (or the whole text), in base64url without
// padding, else in standard base64. Fails with "That doesn't look like a Meshtastic channel
// link", "The channel link is damaged" or "The channel link has no channels in it".
Result<ChannelLink> decode_channel_link(std::string_view text);

// The restorable settings of the radio in `picture`; empty texts count as absent.
proto::DeviceProfile build_channel_set(const radio::RadioInfo& picture,
                                       const std::optional<std::string>& canned_messages,
                                       const std::optional<std::string>& ringtone);

}  // namespace vantrel::backup
