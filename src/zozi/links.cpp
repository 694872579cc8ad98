/*
 * Turns a shared contact into a link and back, and checks that a channel is in use. Decoding trims
 * the text, takes what follows the first # and strips padding before the strict base64 step, so
 * padded and unpadded links both read.
 */
#include "zozi/links.h"

#include <fmt/format.h>

#include "util/base64.h"
#include "util/text.h"

namespace vantrel::zozi {

Result<proto::SharedContact> decode_contact_link(std::string_view text) {
    text = trim(text);
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) return fail("That isn't a contact link");
    std::string_view data = text.substr(hash + 1);
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    // URL-safe only, unpadded: no fallback to the standard alphabet.
    proto::Bytes bytes;
    if (base64::decode(data, base64::Alphabet::UrlSafe, bytes).kind != base64::Fault::None)
        return fail("That contact link is damaged");
    auto contact = proto::decode_as<proto::SharedContact>(bytes);
    if (!contact) return fail("That contact link is damaged", contact.error().text());
    // A protobuf message with no fields still decodes, leaving node_num at 0, so this check is
    // what refuses it.
    if (contact->node_num == 0 || !contact->user) return fail("That contact link is empty");
    return std::move(contact).value();
}

proto::Bytes encode_shared_contact(const proto::SharedContact& contact) {
    return proto::encode_as(contact);
}

std::string contact_link(const proto::SharedContact& contact) {
    return std::string(kContactLinkPrefix) + base64_encode_url(encode_shared_contact(contact));
}

// The index stays 64 bits wide, so 4294967296 matches no channel instead of wrapping to 0.
Status check_channel_enabled(std::span<const proto::Channel> channels, std::int64_t index) {
    for (const auto& c : channels)
        if (c.index == index && c.role != static_cast<std::int32_t>(proto::Channel::Role::DISABLED))
            return {};
    return fail(fmt::format("{} is not a valid channel. Channel must not be DISABLED.", index));
}

}  // namespace vantrel::zozi
