/*
 * Picks the LoRa section and the channels for a channel link and leaves the encoding to
 * encode_channel_link. The first LoRa section in the list is the one used.
 */
#include "backup/channel_share.h"

#include <variant>
#include <vector>

#include "backup/device_profile.h"

namespace vantrel::backup {

std::string share_channels_link(std::span<const proto::Config> config,
                                std::span<const proto::Channel> channels,
                                std::optional<std::int32_t> index) {
    std::optional<proto::Config::LoRaConfig> lora;
    for (const auto& c : config) {
        if (const auto* s = std::get_if<proto::Config::LoRaConfig>(&c.payload_variant)) {
            lora = *s;
            break;
        }
    }
    if (!index) return encode_channel_link(channels, lora, true);
    std::vector<proto::Channel> chosen;
    for (const auto& c : channels) {
        if (c.index != *index) continue;
        auto& copy = chosen.emplace_back(c);
        // The call below leaves secondaries out, so a chosen secondary channel would be dropped
        // from the link if its copy kept its role.
        copy.role = static_cast<std::int32_t>(proto::Channel::Role::PRIMARY);
    }
    return encode_channel_link(chosen, lora, false);
}

}  // namespace vantrel::backup
