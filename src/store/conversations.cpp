/*
 * Lists, pages, searches, marks as read and deletes conversations with SQL on the message table
 * and its companion tables. Message rows are selected with kMessageColumns and decoded by
 * collect_message_rows, so these queries depend on that column order. Message ids serve as the
 * timeline: the newest message, the page boundary and the read mark are all comparisons of ids,
 * not of times. The read mark written by mark_conversation_read is what load_conversations counts
 * from. The two writers mark the store dirty only after their statements succeeded and the lock's
 * scope ended.
 */
#include "store/conversations.h"

#include <algorithm>
#include <limits>

#include "util/text.h"

namespace vantrel::store {

Result<std::vector<ConversationSummary>> load_conversations(Store& store) {
    std::vector<ConversationSummary> out;
    auto conn = store.lock();
    // The inner query picks the highest id of each conversation, leaving reactions out, so a
    // conversation holding only reactions isn't listed. With ids 5 and 9 in one conversation and 7
    // in another, the result is 9, then 7.
    auto newest = VANTREL_TRY_VALUE(conn->prepare(
        std::string("SELECT ") + kMessageColumns +
        " FROM messages WHERE id IN (SELECT MAX(id) FROM messages WHERE emoji = 0 GROUP BY "
        "conv) ORDER BY id DESC"));
    auto lasts = VANTREL_TRY_VALUE(collect_message_rows(newest));
    auto mark = VANTREL_TRY_VALUE(conn->prepare("SELECT last_id FROM reads WHERE conv = ?1"));
    auto unread = VANTREL_TRY_VALUE(
        conn->prepare("SELECT COUNT(*) FROM messages WHERE conv = ?1 AND id > ?2 AND "
                      "outgoing = 0 AND emoji = 0"));
    // Both statements are prepared once and run again for each conversation. SQLite refuses new
    // bindings on a statement that is still on a row, so each is reset first.
    for (auto& last : lasts) {
        mark.reset();
        VANTREL_TRY(mark.bind(1, last.conv));
        // A conversation without a read mark counts from 0. With incoming messages 3, 4 and 6, a
        // mark of 4 gives one unread and no mark gives three.
        std::int64_t last_id = 0;
        if (VANTREL_TRY_VALUE(mark.step())) last_id = VANTREL_TRY_VALUE(mark.column_int64(0));
        unread.reset();
        VANTREL_TRY(unread.bind_all(last.conv, last_id));
        // COUNT(*) yields a row even when nothing matches, so a missing row is an error and not a
        // zero.
        if (!VANTREL_TRY_VALUE(unread.step())) return fail("The unread count couldn't be read");
        const std::int64_t count = VANTREL_TRY_VALUE(unread.column_int64(0));
        if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
            return fail("The unread count is out of range");
        out.push_back({std::move(last), static_cast<std::uint32_t>(count)});
    }
    return out;
}

Result<std::vector<StoredMessage>> load_conversation_page(Store& store, const std::string& conv,
                                                          std::optional<std::int64_t> before,
                                                          std::int64_t limit) {
    std::vector<StoredMessage> rows;
    {
        auto conn = store.lock();
        auto stmt = VANTREL_TRY_VALUE(
            conn->prepare(std::string("SELECT ") + kMessageColumns +
                          " FROM messages WHERE conv = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3"));
        // Without `before` the bound is the largest 64-bit id. For ids 1 to 5, `before` 5 and
        // limit 2, the query reads 4 and 3 and the caller gets 3, 4; passing 3 next continues with
        // 1, 2.
        VANTREL_TRY(
            stmt.bind_all(conv, before.value_or(std::numeric_limits<std::int64_t>::max()), limit));
        rows = VANTREL_TRY_VALUE(collect_message_rows(stmt));
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// The result only works in a LIKE that declares ESCAPE '\', as the search below does. The text
// 5%_a becomes %5\%\_a%. An empty text becomes %%, which matches every text.
std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

namespace {

// The message columns, each named with the table alias `table`.
std::string columns_of(const std::string& table) {
    // Both joined tables have an `id`, so bare names would be ambiguous. The loop takes each space
    // as the start of a new name: with table m, "id, conv" becomes "m.id, m.conv". The column list
    // must therefore keep exactly one space after each comma.
    std::string out = table + ".";
    for (const char* c = kMessageColumns; *c != '\0'; ++c) {
        out += *c;
        if (*c == ' ') out += table + ".";
    }
    return out;
}

}  // namespace

// The size check counts the bytes of the text as given, before folding and escaping can lengthen
// it. In SQLite, CROSS JOIN keeps the left table as the outer loop, so the search table drives the
// scan.
Result<std::vector<StoredMessage>> search_message_text(Store& store, std::string_view text,
                                                       std::int64_t limit) {
    // Bounded here, before the database's own limit on patterns answers in its words.
    if (text.size() > kMaxSearchBytes)
        return fail("A search can be at most " + std::to_string(kMaxSearchBytes) +
                    " bytes long; this one has " + std::to_string(text.size()) + ".");
    // Both sides folded (the texts once, in the search table): LIKE alone folds ASCII letters
    // only.
    const std::string pattern = like_pattern(fold_case(text));
    // One scan of the search table, newest first, with each match's row looked up as it is
    // found, until the limit: no list of the matches is built first and read again.
    static const std::string sql = "SELECT " + columns_of("m") +
                                   " FROM message_search s CROSS JOIN messages m ON m.id = s.id "
                                   "WHERE s.folded LIKE ?1 ESCAPE '\\' ORDER BY s.id DESC LIMIT ?2";
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(sql));
    VANTREL_TRY(stmt.bind_all(pattern, limit));
    return collect_message_rows(stmt);
}

Status mark_conversation_read(Store& store, const std::string& conv) {
    {
        auto conn = store.lock();
        // MAX over no rows still returns one row, holding NULL, which the optional read turns into
        // a mark of 0. Reactions count here, unlike in the list; that does no harm to the unread
        // count, which skips them.
        auto newest =
            VANTREL_TRY_VALUE(conn->prepare("SELECT MAX(id) FROM messages WHERE conv = ?1"));
        VANTREL_TRY(newest.bind(1, conv));
        std::int64_t last_id = 0;
        if (VANTREL_TRY_VALUE(newest.step()))
            last_id = VANTREL_TRY_VALUE(newest.column_optional_int64(0)).value_or(0);
        VANTREL_TRY(
            conn->run("INSERT INTO reads(conv, last_id) VALUES (?1, ?2) ON CONFLICT(conv) "
                      "DO UPDATE SET last_id = excluded.last_id",
                      conv, last_id));
    }
    store.mark_dirty();
    return {};
}

Result<bool> delete_conversation_rows(Store& store, const std::string& conv) {
    {
        auto conn = store.lock();
        {
            // Its own scope: the statement must be finished before the VACUUM below.
            auto held = VANTREL_TRY_VALUE(
                conn->prepare("SELECT EXISTS (SELECT 1 FROM messages WHERE conv = ?1)"));
            VANTREL_TRY(held.bind(1, conv));
            // Leaves before any write, so an unknown conversation neither compacts the database
            // nor marks the store.
            if (!VANTREL_TRY_VALUE(held.step()) || VANTREL_TRY_VALUE(held.column_int64(0)) == 0)
                return false;
        }
        // Must run before the messages are deleted: the deliveries are found through the packet
        // ids in those rows, and afterwards the subquery would be empty.
        VANTREL_TRY(
            conn->run("DELETE FROM deliveries WHERE packet_id IN (SELECT packet_id "
                      "FROM messages WHERE conv = ?1 AND outgoing = 1)",
                      conv));
        VANTREL_TRY(conn->run("DELETE FROM messages WHERE conv = ?1", conv));
        VANTREL_TRY(conn->run("DELETE FROM reads WHERE conv = ?1", conv));
        VANTREL_TRY(store_compact(store, conn));
    }
    store.mark_dirty();
    return true;
}

}  // namespace vantrel::store
