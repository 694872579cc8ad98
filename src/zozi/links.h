// Channel and contact links: a ChannelSet or a SharedContact as URL-safe base64 after a "#".
// The channel link's writer is backup::encode_channel_link, beside the device profile that
// carries it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::zozi {

inline constexpr std::string_view kContactLinkPrefix = "https://meshtastic.org/v/#";

struct ChannelLink {
    proto::ChannelSet channel_set;  // never without settings
    bool add = false;               // the text holds "?add=true"
};

// Reads the text after the last "#" (all of it without one): URL-safe base64, or padded
// standard base64 as a fallback.
Result<ChannelLink> decode_channel_link(std::string_view text);
// Any decoding failure of a channel link's bytes.
Error damaged_channel_link_error();

// Reads the text after the first "#" as URL-safe base64 of a SharedContact.
Result<proto::SharedContact> decode_contact_link(std::string_view text);
proto::Bytes encode_shared_contact(const proto::SharedContact& contact);
// The contact link: the prefix and the URL-safe unpadded base64 of the contact.
std::string contact_link(const proto::SharedContact& contact);

// Fails unless a channel with `index` has a role other than DISABLED.
Status check_channel_enabled(std::span<const proto::Channel> channels, std::int32_t index);

}  // namespace vantrel::zozi
