// Conversation keys: "ch:" and a channel index (a broadcast on that channel), or "dm:" and a
// node number (a direct message on channel 0), both in decimal without a sign or leading zeros.
#pragma once

#include <cstdint>
#include <string>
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

// "No such channel" above channel 7, and "Unknown conversation <key>" (shown up to its first 64
// bytes) for any other key, one whose number can't be read (the integer reader's text is the
// cause), one whose number is written with a sign or leading zeros (the sentence gives the
// key as it is written) and a "dm:" key of a number that isn't one node: 0 is no node's, and a
// direct message to the broadcast address would reach everyone.
Result<ConversationTarget> parse_conversation_key(std::string_view key);

// The key of a target: "ch:" and its channel when it is the broadcast address, "dm:" and the
// node otherwise.
std::string format_conversation_key(ConversationTarget target);

// The conversation of a packet from `from` to `to` on `channel` as the radio `own` sees it: the
// channel's for a broadcast, otherwise the other node's.
std::string packet_conversation_key(std::uint32_t from, std::uint32_t to, std::uint32_t channel,
                                    std::uint32_t own);

}  // namespace vantrel::zozi
