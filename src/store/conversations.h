// The conversations of the radio store: their newest messages with unread counts, a page of one
// conversation, the text search, the read marks and deleting a conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::store {

struct ConversationSummary {
    StoredMessage last;        // its newest message that is not a reaction
    std::uint32_t unread = 0;  // incoming non-reactions after its read mark
};

// One entry per conversation, the most recent first.
Result<std::vector<ConversationSummary>> load_conversations(Store& store);

// Up to `limit` messages of `conv` with ids below `before` (any when none), oldest first.
Result<std::vector<StoredMessage>> load_conversation_page(Store& store, const std::string& conv,
                                                          std::optional<std::int64_t> before,
                                                          std::int64_t limit);

// The LIKE pattern that finds `text` itself: "\", "%" and "_" escaped with "\".
std::string like_pattern(std::string_view text);

// Up to `limit` messages (not reactions) whose text contains `text`, newest first. A text
// longer than kMaxSearchBytes, which no message holds, is refused.
inline constexpr std::size_t kMaxSearchBytes = 1000;
Result<std::vector<StoredMessage>> search_message_text(Store& store, std::string_view text,
                                                       std::int64_t limit);

// Moves the read mark of `conv` to its newest message.
Status mark_conversation_read(Store& store, const std::string& conv);

// Deletes the messages of `conv`, the deliveries of its outgoing ones and its read mark, and
// compacts the database; the store is saved by the caller. False, with nothing changed, when
// `conv` has no messages.
Result<bool> delete_conversation_rows(Store& store, const std::string& conv);

}  // namespace vantrel::store
