#include "link/queue_to_radio.h"

#include <string>

#include "proto/codec.h"
#include "proto/names.h"

namespace vantrel::link {

Status queue_to_radio(const WriterQueue::Sender& writer, const SentPacketCallback& on_sent,
                      Bytes message) {
    // A longer message would go out cut to the length the header can hold.
    if (message.size() > kMaxToRadioBytes)
        return fail("The message is too large to send (" + std::to_string(message.size()) +
                    " bytes; at most " + std::to_string(kMaxToRadioBytes) + ")");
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
