// Conversation keys: "ch:" and a channel index (a broadcast on that channel), or "dm:" and a
// node number (a direct message on channel 0), both in decimal.
#pragma once

#include <cstdint>
#include <string_view>

#include "radio/requests.h"
#include "util/result.h"

namespace vantrel::zozi {

inline constexpr std::uint32_t kMaxChannelIndex = radio::kHighestChannel;

struct ConversationTarget {
    std::uint32_t to = 0;
    std::uint32_t channel = 0;

    friend bool operator==(const ConversationTarget&, const ConversationTarget&) = default;
};

// The integer reader's texts for a bad number, "No such channel" above channel 7, and
// "Unknown conversation <key>" for any other key (shown up to its first 64 bytes), including
// "dm:4294967295": the broadcast address is no single node, and a direct message to it would
// reach everyone.
Result<ConversationTarget> parse_conversation_key(std::string_view key);

}  // namespace vantrel::zozi
