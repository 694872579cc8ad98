#include "zozi/conversation_key.h"

#include <string>

#include "radio/requests.h"
#include "util/int_text.h"

namespace vantrel::zozi {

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
    return fail("Unknown conversation " + std::string(key));
}

}  // namespace vantrel::zozi
