#include "zozi/links.h"

#include <fmt/format.h>

#include "util/base64.h"
#include "util/text.h"

namespace vantrel::zozi {

namespace {

std::string_view without_trailing_padding(std::string_view data) {
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    return data;
}

// URL-safe base64 with the padding already removed; an empty text gives no bytes.
bool decode_url_safe(std::string_view data, proto::Bytes& out) {
    return base64::decode(data, base64::Alphabet::UrlSafe, out).kind == base64::Fault::None;
}

}  // namespace

Error damaged_channel_link_error() { return fail("The channel link is damaged"); }

Result<ChannelLink> decode_channel_link(std::string_view text) {
    text = trim(text);
    ChannelLink link;
    link.add = text.find("?add=true") != std::string_view::npos;
    const auto hash = text.rfind('#');
    const std::string_view data = trim(hash == std::string_view::npos ? text : text.substr(hash + 1));

    proto::Bytes bytes;
    if (!decode_url_safe(without_trailing_padding(data), bytes)) {
        auto standard = base64_decode(data);
        if (!standard) return fail("That doesn't look like a Meshtastic channel link");
        bytes.assign(standard->begin(), standard->end());
    }
    auto set = proto::decode_as<proto::ChannelSet>(bytes);
    if (!set) return damaged_channel_link_error();
    if (set->settings.empty()) return fail("The channel link has no channels in it");
    link.channel_set = std::move(set).value();
    return link;
}

Result<proto::SharedContact> decode_contact_link(std::string_view text) {
    text = trim(text);
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) return fail("That isn't a contact link");
    proto::Bytes bytes;
    if (!decode_url_safe(without_trailing_padding(text.substr(hash + 1)), bytes))
        return fail("That contact link is damaged");
    auto contact = proto::decode_as<proto::SharedContact>(bytes);
    if (!contact) return fail(contact.error().text());
    if (contact->node_num == 0 || !contact->user) return fail("That contact link is empty");
    return std::move(contact).value();
}

proto::Bytes encode_shared_contact(const proto::SharedContact& contact) {
    return proto::encode_as(contact);
}

std::string contact_link(const proto::SharedContact& contact) {
    return std::string(kContactLinkPrefix) + base64_encode_url(encode_shared_contact(contact));
}

Status check_channel_enabled(std::span<const proto::Channel> channels, std::int32_t index) {
    for (const auto& c : channels)
        if (c.index == index && c.role != static_cast<std::int32_t>(proto::Channel::Role::DISABLED))
            return {};
    return fail(fmt::format("{} is not a valid channel. Channel must not be DISABLED.", index));
}

}  // namespace vantrel::zozi
