// The command box's word splitter: quotes, escapes, comments and the two failures.
#include <gtest/gtest.h>

#include "cli/words.h"

namespace vantrel::cli {
namespace {

TEST(SplitWords, SplitsLikeAShell) {
    using W = std::vector<std::string>;
    // A bare # starts a comment at the start of a word but not inside one, so a#b stays whole.
    // Quoted parts join the text beside them: 'it''s' is the one word its. An empty pair of quotes
    // still makes a word, and so does a lone backslash at the end of the line.
    const struct {
        const char* line;
        W words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"# only a comment", {}},
        {"--info #--reboot more", {"--info"}},
        {"--sendtext a#b", {"--sendtext", "a#b"}},
        {"--sendtext \"two words\"", {"--sendtext", "two words"}},
        {"--sendtext 'it''s'", {"--sendtext", "its"}},
        {"'a\\b'", {"a\\b"}},
        {"\"a\\\"b\\$c\\\\d\\`e\\nf\"", {"a\"b$c\\d`e\\nf"}},
        {"a\\ b \\# \\", {"a b", "#", ""}},
        {"'' x", {"", "x"}},
        {"\"\"\"\"", {""}},
        {"x\"#\"y", {"x#y"}},
        {"--sendtext {time}", {"--sendtext", "{time}"}},
        {"caf\u00e9\u2003tea", {"caf\u00e9", "tea"}},
    };
    for (const auto& c : cases) {
        auto got = split_script_words(c.line);
        // ASSERT ends the test here, before *got is read from a failed result.
        ASSERT_TRUE(got.ok()) << c.line << ": " << got.message();
        EXPECT_EQ(*got, c.words) << c.line;
    }
    EXPECT_EQ(split_script_words("--sendtext 'open").message(), "unclosed ' quote");
    EXPECT_EQ(split_script_words("--sendtext \"open").message(), "unclosed \" quote");
    // Inside double quotes a final backslash doesn't make an empty word; the line fails for its
    // open quote.
    EXPECT_EQ(split_script_words("\"ends in \\").message(), "unclosed \" quote");
}

}  // namespace
}  // namespace vantrel::cli
