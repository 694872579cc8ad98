// Contact links: a SharedContact as URL-safe base64 after a "#"; and the channel check of the
// command line. Channel links live beside the device profile that carries them
// (backup/device_profile.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::zozi {

inline constexpr std::string_view kContactLinkPrefix = "https://meshtastic.org/v/#";

// Reads the text after the first "#" as URL-safe base64 of a SharedContact.
Result<proto::SharedContact> decode_contact_link(std::string_view text);
proto::Bytes encode_shared_contact(const proto::SharedContact& contact);
// The contact link: the prefix and the URL-safe unpadded base64 of the contact.
std::string contact_link(const proto::SharedContact& contact);

// Fails unless a channel with `index` has a role other than DISABLED; any index of a command
// line fits, so the message names it as given.
Status check_channel_enabled(std::span<const proto::Channel> channels, std::int64_t index);

}  // namespace vantrel::zozi
