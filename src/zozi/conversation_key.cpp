#include "zozi/conversation_key.h"

#include <string>

#include "proto/ports.h"
#include "util/int_text.h"
#include "util/text.h"

namespace vantrel::zozi {

namespace {

// The key as a refusal shows it: a key from outside may be megabytes long.
std::string shown_key(std::string_view key) {
    return one_line(key, 64);
}

}  // namespace

Result<ConversationTarget> parse_conversation_key(std::string_view key) {
    const bool channel = key.starts_with("ch:");
    if (!channel && !key.starts_with("dm:")) return fail("Unknown conversation " + shown_key(key));
    // The integer reader's text is no sentence of its own; it stays the logged cause.
    auto number = parse_u32(key.substr(3));
    if (!number) return fail("Unknown conversation " + shown_key(key), number.message());
    // One conversation, one key: "ch:07" or "dm:+1" would file it under a second one.
    const std::string canonical = std::string(key.substr(0, 3)) + std::to_string(*number);
    if (key != canonical)
        return fail("Unknown conversation " + shown_key(key) + " (its key is written " + canonical +
                    ")");
    if (channel) {
        if (*number > kMaxChannelIndex) return fail("No such channel");
        return ConversationTarget{proto::kBroadcastNode, *number};
    }
    if (!radio::is_one_node(*number)) return fail("Unknown conversation " + shown_key(key));
    return ConversationTarget{*number, 0};
}

std::string packet_conversation_key(std::uint32_t from, std::uint32_t to, std::uint32_t channel,
                                    std::uint32_t own) {
    if (to == proto::kBroadcastNode) return "ch:" + std::to_string(channel);
    return "dm:" + std::to_string(from == own ? to : from);
}

std::string format_conversation_key(ConversationTarget target) {
    // Sent by this radio: a direct message belongs to its addressee.
    return packet_conversation_key(0, target.to, target.channel, 0);
}

}  // namespace vantrel::zozi
