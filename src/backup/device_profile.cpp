/*
 * Translates between a radio's settings and the forms they are shared or saved in. A channel link
 * is a ChannelSet message in URL-safe base64 behind a '#', written and read here by a pair of
 * functions. The device profile is assembled from a picture of the radio: names and position from
 * its own node, sections sorted into their fields by variant type, and the channels as such a
 * link.
 */
#include "backup/device_profile.h"

#include <algorithm>
#include <vector>

#include "proto/engine.h"
#include "util/base64.h"
#include "util/text.h"

namespace vantrel::backup {

namespace {

// Treats an empty text like an absent one, so the profile has a single way to say there is none.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Puts the variant's section into the LocalConfig field of its kind; others are not carried.
void put_section(proto::LocalConfig& out, const proto::Config& config) {
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // The chain must be `if constexpr`: the lambda is compiled for each alternative, and a
            // plain `if` would need every assignment to compile for every type. An alternative
            // without a branch does nothing, and a second section of the same kind overwrites the
            // first.
            if constexpr (std::is_same_v<S, proto::Config::DeviceConfig>)
                out.device = s;
            else if constexpr (std::is_same_v<S, proto::Config::PositionConfig>)
                out.position = s;
            else if constexpr (std::is_same_v<S, proto::Config::PowerConfig>)
                out.power = s;
            else if constexpr (std::is_same_v<S, proto::Config::NetworkConfig>)
                out.network = s;
            else if constexpr (std::is_same_v<S, proto::Config::DisplayConfig>)
                out.display = s;
            else if constexpr (std::is_same_v<S, proto::Config::LoRaConfig>)
                out.lora = s;
            else if constexpr (std::is_same_v<S, proto::Config::BluetoothConfig>)
                out.bluetooth = s;
            else if constexpr (std::is_same_v<S, proto::Config::SecurityConfig>)
                out.security = s;
        },
        config.payload_variant);
}

void put_section(proto::LocalModuleConfig& out, const proto::ModuleConfig& config) {
    using M = proto::ModuleConfig;
    // Works like the overload above: a new module section needs its own branch here, or it is
    // passed over without an error.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, M::MQTTConfig>)
                out.mqtt = s;
            else if constexpr (std::is_same_v<S, M::SerialConfig>)
                out.serial = s;
            else if constexpr (std::is_same_v<S, M::ExternalNotificationConfig>)
                out.external_notification = s;
            else if constexpr (std::is_same_v<S, M::StoreForwardConfig>)
                out.store_forward = s;
            else if constexpr (std::is_same_v<S, M::RangeTestConfig>)
                out.range_test = s;
            else if constexpr (std::is_same_v<S, M::TelemetryConfig>)
                out.telemetry = s;
            else if constexpr (std::is_same_v<S, M::CannedMessageConfig>)
                out.canned_message = s;
            else if constexpr (std::is_same_v<S, M::AudioConfig>)
                out.audio = s;
            else if constexpr (std::is_same_v<S, M::RemoteHardwareConfig>)
                out.remote_hardware = s;
            else if constexpr (std::is_same_v<S, M::NeighborInfoConfig>)
                out.neighbor_info = s;
            else if constexpr (std::is_same_v<S, M::AmbientLightingConfig>)
                out.ambient_lighting = s;
            else if constexpr (std::is_same_v<S, M::DetectionSensorConfig>)
                out.detection_sensor = s;
            else if constexpr (std::is_same_v<S, M::PaxcounterConfig>)
                out.paxcounter = s;
        },
        config.payload_variant);
}

// The pointer leads into `configs` itself, so it holds only while that vector lives unchanged.
// Null means no entry has this section.
template <class Section>
const Section* first_section(const std::vector<proto::Config>& configs) {
    for (const auto& c : configs)
        if (const auto* s = std::get_if<Section>(&c.payload_variant)) return s;
    return nullptr;
}

}  // namespace

std::string encode_channel_link(std::span<const proto::Channel> channels,
                                const std::optional<proto::Config::LoRaConfig>& lora,
                                bool include_secondary) {
    std::vector<const proto::Channel*> ordered;
    for (const auto& c : channels) ordered.push_back(&c);
    // Sorting pointers leaves the caller's channels in place and uncopied. Channels given with
    // indexes 2, 0, 1 go out as 0, 1, 2, and equal indexes keep their given order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->index < b->index; });
    proto::ChannelSet set;
    for (const auto* c : ordered) {
        // Channels with any other role are left out, so positions in the link can differ from the
        // radio's indexes: with 0 primary, 1 disabled and 2 secondary, channel 2 becomes the
        // link's second entry.
        const bool kept = c->role == static_cast<std::int32_t>(proto::Channel::Role::PRIMARY) ||
                          (include_secondary &&
                           c->role == static_cast<std::int32_t>(proto::Channel::Role::SECONDARY));
        // A kept channel without settings still takes its place, with default settings, so the
        // ones after it don't move up.
        if (kept) set.settings.push_back(c->settings.value_or(proto::ChannelSettings{}));
    }
    set.lora_config = lora;
    // The data follows the '#', and browsers don't send that part of an address to the server.
    return "https://" + std::string(kChannelLinkHost) + "/e/#" +
           base64_encode_url(proto::encode_as(set));
}

Result<ChannelLink> decode_channel_link(std::string_view text) {
    const std::string_view trimmed = trim(text);
    ChannelLink link;
    // The marker is looked for in the whole text, before the payload is cut off, because it stands
    // ahead of the '#'.
    link.add = trimmed.find("?add=true") != std::string_view::npos;
    // Without a '#' the whole text is taken as the payload, so the bare base64 can be pasted too.
    const auto hash = trimmed.rfind('#');
    const std::string_view payload =
        trim(hash == std::string_view::npos ? trimmed : trimmed.substr(hash + 1));
    // Padding is optional in the URL-safe form: "CgM=" and "CgM" are read alike. `payload` keeps
    // its padding because the fallback below needs it.
    std::string_view unpadded = payload;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    Bytes bytes;
    if (base64::decode(unpadded, base64::Alphabet::UrlSafe, bytes).kind != base64::Fault::None) {
        // The fallback takes canonical standard base64 only: with its padding, as written.
        auto standard = base64_decode(payload);
        if (!standard) return fail("That doesn't look like a Meshtastic channel link");
        // Replaces whatever the first attempt may have left in `bytes`.
        bytes.assign(standard->begin(), standard->end());
    }
    auto set = proto::decode_as<proto::ChannelSet>(bytes);
    if (!set.ok()) return fail("The channel link is damaged");
    // Zero bytes are a valid protobuf message with no fields, so decoding alone doesn't refuse an
    // empty set.
    if (set->settings.empty()) return fail("The channel link has no channels in it");
    link.settings = std::move(set->settings);
    link.lora = std::move(set->lora_config);
    return link;
}

// Names stay unset when the own node is unknown or they are empty. In the first case `is_licensed`
// is still set, to false, while `is_unmessagable` stays unset.
proto::DeviceProfile build_channel_set(const radio::RadioInfo& picture,
                                       const std::optional<std::string>& canned_messages,
                                       const std::optional<std::string>& ringtone) {
    proto::DeviceProfile profile;
    const auto own = radio::own_node_info(picture);
    if (own && own->user) {
        if (!own->user->long_name.empty()) profile.long_name = own->user->long_name;
        if (!own->user->short_name.empty()) profile.short_name = own->user->short_name;
        profile.is_unmessagable = own->user->is_unmessagable;
        profile.is_licensed = own->user->is_licensed;
    } else {
        profile.is_licensed = false;
    }

    const auto* lora = first_section<proto::Config::LoRaConfig>(picture.config);
    profile.channel_url =
        encode_channel_link(picture.channels, lora ? std::optional(*lora) : std::nullopt, true);

    // Both containers are made before their loops, so they are present in the profile even when
    // the picture holds no sections.
    profile.config.emplace();
    for (const auto& c : picture.config) put_section(*profile.config, c);
    profile.module_config.emplace();
    for (const auto& m : picture.module_config) put_section(*profile.module_config, m);

    const auto* position = first_section<proto::Config::PositionConfig>(picture.config);
    // A node can have a position without it being fixed, so it is carried over only when the
    // position section says so.
    if (position && position->fixed_position && own && own->position)
        profile.fixed_position = own->position;

    profile.canned_messages = non_empty(canned_messages);
    profile.ringtone = non_empty(ringtone);
    return profile;
}

}  // namespace vantrel::backup
