// The message search: texts case-folded once, answering as folding every row at each search did.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/conversations.h"
#include "store/records.h"
#include "store/store.h"
#include "store_fixture.h"
#include "util/text.h"

namespace vantrel::store {
namespace {

using testing::StoreTest;

// Texts in several scripts and cases; the last is a reaction, which no search finds.
const char* const kTexts[] = {
    "Café au lait, crème brûlée",
    "CAFÉ",
    "cafe\xCC\x81 with a combining accent",
    "ΣΟΦΙΑ and σοφία",
    "Οδυσσεύς",
    "ДОБРОЕ утро",
    "доброе УТРО",
    "STRASSE",
    "Straße",
    "Grüße aus Köln",
    "İstanbul",
    "ISTANBUL",
    "ıssız",
    "東京タワー",
    "北京 Beijing",
    "🎉 Party at 8 🎉",
    "50% off",
    "a_b",
    "back\\slash",
    "invalid \xFF byte",
    "Kelvin \xE2\x84\xAA",
    "ǅemal",
    "ﬁne print",
};
const char* const kQueries[] = {
    "café",   "CAFÉ", "cafe",         "\xCC\x81", "σοφια", "ΣΟΦΊΑ",    "οδυσσευς", "ς",
    "доброе", "УТРО", "strasse",      "STRASSE",  "ß",     "grüsse",   "İstanbul", "istanbul",
    "ı",      "I",    "東京",         "beijing",  "🎉",     "party AT", "%",        "50%",
    "_",      "\\",   "\xEF\xBF\xBD", "k",        "ǆ",     "fine",     "nothing",
};

// The search as it was: every row's text folded at each search.
std::vector<StoredMessage> folding_every_row(Store& store, const std::string& query,
                                             std::int64_t limit = 100) {
    auto conn = store.lock();
    auto stmt = conn->prepare(std::string("SELECT ") + kMessageColumns +
                              " FROM messages WHERE emoji = 0 AND fold_case(text) LIKE ?1 ESCAPE "
                              "'\\' ORDER BY id DESC LIMIT ?2");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(like_pattern(fold_case(query)), limit).ok());
    auto rows = collect_message_rows(*stmt);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<StoredMessage>{};
}

std::vector<StoredMessage> searched(Store& store, const std::string& query,
                                    std::int64_t limit = 100) {
    auto rows = search_message_text(store, query, limit);
    EXPECT_TRUE(rows.ok()) << query;
    return rows.ok() ? *rows : std::vector<StoredMessage>{};
}

void add(Store& store, const std::string& text, bool emoji = false) {
    StoredMessage m;
    m.conv = "ch:0";
    m.from_node = 9;
    m.text = text;
    m.status = "received";
    m.emoji = emoji;
    ASSERT_TRUE(insert_message(store, m).ok()) << text;
}

class SearchTest : public StoreTest {
  protected:
    // The whole rows, so that a status or reception value changed after the text is seen too.
    void expect_as_before(Store& store) {
        for (const char* query : kQueries)
            EXPECT_EQ(searched(store, query), folding_every_row(store, query)) << query;
        EXPECT_EQ(searched(store, "a", 3), folding_every_row(store, "a", 3));
    }
    std::int64_t texts_of(Store& store, const std::string& query) {
        return static_cast<std::int64_t>(searched(store, query).size());
    }
};

TEST_F(SearchTest, AnswersAsFoldingEveryRowDidInEveryScript) {
    auto store = open();
    for (const char* text : kTexts) add(*store, text);
    add(*store, "CAFÉ 🎉", /*emoji=*/true);
    expect_as_before(*store);
    // A few by hand, so that the comparison can't agree on nothing.
    EXPECT_EQ(texts_of(*store, "café"), 2);
    EXPECT_EQ(texts_of(*store, "strasse"), 2);  // ß folds to ss
    EXPECT_EQ(texts_of(*store, "σοφια"), 1);
    EXPECT_EQ(texts_of(*store, "ΣΟΦΊΑ"), 1);
    EXPECT_EQ(texts_of(*store, "доброе"), 2);
    EXPECT_EQ(texts_of(*store, "🎉"), 1);

    // Deleting and purging take the texts out of the search too; new texts come in.
    ASSERT_TRUE(delete_conversation_rows(*store, "ch:0").ok());
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM message_search"), 0);
    for (const char* text : kTexts) add(*store, text);
    run(*store, "DELETE FROM messages WHERE text LIKE '%a%'");
    run(*store, "UPDATE messages SET text = 'Straße' WHERE text = 'ıssız'");
    expect_as_before(*store);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM message_search"),
              count(*store, "SELECT COUNT(*) FROM messages WHERE emoji = 0"));
}

TEST_F(SearchTest, AnImageFromBeforeTheSearchTableIsFilledAtItsOpen) {
    {
        auto store = open();
        for (const char* text : kTexts) add(*store, text);
        // The image as an older version wrote it: no search table.
        for (const char* sql :
             {"DROP TRIGGER message_search_insert", "DROP TRIGGER message_search_delete",
              "DROP TRIGGER message_search_update", "DROP TABLE message_search"})
            run(*store, sql);
        add(*store, "written by an older version");
        ASSERT_TRUE(store_persist(*store).ok());
    }
    auto store = open();
    EXPECT_TRUE(store->dirty());  // so that the filled table is saved
    EXPECT_EQ(texts_of(*store, "OLDER VERSION"), 1);
    expect_as_before(*store);
}

// Edits, deletes, reactions and status changes, saved to the journal and to a whole image: the
// search answers as folding every row does before each save and after each reopen.
TEST_F(SearchTest, StaysExactThroughChangesAndReopens) {
    {
        auto store = open();
        for (const char* text : kTexts) add(*store, text);
        ASSERT_TRUE(store_save_whole(*store).ok());
        for (const char* text : kTexts) add(*store, text);
        run(*store, "UPDATE messages SET text = 'Straße café' WHERE text = 'ДОБРОЕ утро'");
        run(*store, "UPDATE messages SET emoji = 1 WHERE text = 'CAFÉ'");  // now reactions
        add(*store, "café as a reaction", /*emoji=*/true);
        run(*store, "UPDATE messages SET emoji = 0 WHERE text = 'café as a reaction'");
        run(*store, "DELETE FROM messages WHERE text LIKE '%istanbul%'");
        run(*store, "UPDATE messages SET status = 'delivered', snr = 4.5 WHERE id % 3 = 0");
        expect_as_before(*store);
        ASSERT_TRUE(store_persist(*store).ok());  // into the journal
        ASSERT_TRUE(std::filesystem::exists(store->journal_path()));
    }
    {
        auto store = open();  // the image and its journal
        expect_as_before(*store);
        EXPECT_EQ(texts_of(*store, "café"), 5);
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM message_search"),
                  count(*store, "SELECT COUNT(*) FROM messages WHERE emoji = 0"));
        run(*store, "DELETE FROM messages WHERE id % 2 = 0");
        ASSERT_TRUE(store_save_whole(*store).ok());
    }
    auto store = open();  // the whole image alone
    expect_as_before(*store);
}

}  // namespace
}  // namespace vantrel::store
