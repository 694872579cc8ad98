#include "link/queue_to_radio.h"

#include <string>
#include <utility>

#include "proto/codec.h"
#include "proto/names.h"
#include "proto/ports.h"

namespace vantrel::link {

namespace {

constexpr std::int32_t kTextMessagePort = proto::port_number(proto::PortNum::TEXT_MESSAGE_APP);
constexpr std::int32_t kAdminPort = proto::port_number(proto::PortNum::ADMIN_APP);

// What a settings change carries, as the refusal names it; the plural tells the verb.
std::pair<std::string, bool> admin_contents(const proto::AdminMessage& admin) {
    using A = proto::AdminMessage;
    switch (admin.payload_variant.index()) {
        case A::set_owner:
            return {"The owner settings", true};
        case A::set_channel:
            return {"The channel settings", true};
        case A::set_config:
            return {"The radio settings section", false};
        case A::set_module_config:
            return {"The module settings section", false};
        case A::set_canned_message_module_messages:
            return {"The canned messages", true};
        case A::set_ringtone_message:
            return {"The ringtone", false};
        default:
            return {"The admin message", false};
    }
}

// What the encoded ToRadio carries: a settings change, a text message, a packet of a port.
std::pair<std::string, bool> contents_of(const Bytes& message) {
    auto decoded = proto::decode_to_radio(message);
    if (!decoded.ok()) return {"The message", false};
    const auto* packet = std::get_if<proto::ToRadio::packet>(&decoded.value().payload_variant);
    if (!packet) return {"The message", false};
    const auto* data = std::get_if<proto::ZoziPacket::decoded>(&packet->payload_variant);
    if (!data) return {"The packet", false};
    if (data->portnum == kTextMessagePort) return {"The text message", false};
    if (data->portnum == kAdminPort) {
        auto admin = proto::decode_admin_message(data->payload);
        if (admin.ok()) return admin_contents(admin.value());
        return {"The admin message", false};
    }
    if (const auto port = proto::port_num_from_i32(data->portnum))
        return {"The " + std::string(proto::port_num_name(*port)) + " packet", false};
    return {"The packet for port " + std::to_string(data->portnum), false};
}

}  // namespace

Error too_long_to_send_error(const Bytes& message) {
    const auto [what, plural] = contents_of(message);
    return fail(what + (plural ? " are" : " is") + " too long to send (" +
                std::to_string(message.size()) + " bytes; a radio takes at most " +
                std::to_string(kMaxToRadioBytes) + ")");
}

Status queue_to_radio(const WriterQueue::Sender& writer, const SentPacketCallback& on_sent,
                      Bytes message) {
    // A longer message would be dropped by the radio while this side reported it sent.
    if (message.size() > kMaxToRadioBytes) return too_long_to_send_error(message);
    const auto closed = [] { return fail(std::string(proto::kConnectionClosedText)); };
    // Checked first so that nothing is reported as sent that cannot be queued.
    if (!writer || writer.is_closed()) return closed();
    if (on_sent) {
        auto decoded = proto::decode_to_radio(message);
        if (decoded.ok()) {
            if (const auto* p =
                    std::get_if<proto::ToRadio::packet>(&decoded.value().payload_variant))
                on_sent(*p);
        }
    }
    if (!writer.send(std::move(message))) return closed();
    return {};
}

}  // namespace vantrel::link
