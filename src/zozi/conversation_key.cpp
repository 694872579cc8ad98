#include "zozi/conversation_key.h"

#include <string>

#include "proto/ports.h"
#include "util/int_text.h"
#include "util/utf8.h"

namespace vantrel::zozi {

namespace {

constexpr std::size_t kShownKeyBytes = 64;

// The key as a refusal shows it: a key from outside may be megabytes long.
std::string shown_key(std::string_view key) {
    if (key.size() <= kShownKeyBytes) return utf8::decode_lossy(key);
    return utf8::decode_lossy(key.substr(0, kShownKeyBytes)) + "\u2026";
}

}  // namespace

Result<ConversationTarget> parse_conversation_key(std::string_view key) {
    if (key.starts_with("ch:")) {
        const std::uint32_t channel = VANTREL_TRY_VALUE(parse_u32(key.substr(3)));
        if (channel > kMaxChannelIndex) return fail("No such channel");
        return ConversationTarget{proto::kBroadcastNode, channel};
    }
    if (key.starts_with("dm:")) {
        const std::uint32_t node = VANTREL_TRY_VALUE(parse_u32(key.substr(3)));
        if (node != proto::kBroadcastNode) return ConversationTarget{node, 0};
    }
    return fail("Unknown conversation " + shown_key(key));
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
