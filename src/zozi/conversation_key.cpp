#include "zozi/conversation_key.h"

#include <string>

#include "radio/requests.h"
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
        return ConversationTarget{radio::kBroadcastNode, channel};
    }
    if (key.starts_with("dm:")) {
        const std::uint32_t node = VANTREL_TRY_VALUE(parse_u32(key.substr(3)));
        if (node != radio::kBroadcastNode) return ConversationTarget{node, 0};
    }
    return fail("Unknown conversation " + shown_key(key));
}

}  // namespace vantrel::zozi
