#include "util/text.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace vantrel {
namespace {

TEST(Text, UnicodeWhiteSpaceIsExactlyTheTwentyFive) {
    int count = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += is_unicode_space(cp);
    EXPECT_EQ(count, 25);
    EXPECT_FALSE(is_unicode_space(0x200B));  // zero width space is not white space
    EXPECT_FALSE(is_unicode_space(0x180E));
    EXPECT_TRUE(is_unicode_space(0x3000));
}

TEST(Text, Trim) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  hi \t\n", "hi"},
        {"\xC2\xA0hi\xE3\x80\x80", "hi"},      // no-break space and ideographic space
        {"\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi"},  // zero width space stays
        {"\xC2\x85x\xE2\x80\xA8", "x"},        // NEL and line separator
        {"   ", ""},
        {"a b", "a b"},
        {"x\xA0", "x\xA0"},  // a stray byte is not trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trim(c.in), c.out);
    }
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytes) {
    EXPECT_EQ(ascii_lowercase("HeLLo \xC3\x89"), "hello \xC3\x89");
    EXPECT_TRUE(ascii_iequals("ALWAYS", "always"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, FoldCaseCoversEveryScriptAndKeepsBadBytesVisible) {
    EXPECT_EQ(fold_case("GRÜSSE Grüße"), "grüsse grüsse");
    EXPECT_EQ(fold_case("ΣΟΦΙΑ ДОМ"), "σοφια дом");
    EXPECT_EQ(fold_case("50%_\\"), "50%_\\");
    EXPECT_EQ(fold_case("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Text, ShownPathEscapesALineBreakAndANulCharacter) {
    EXPECT_EQ(shown_path(std::filesystem::path("/tmp/a\nb")), "/tmp/a\\nb");
    EXPECT_EQ(shown_path(std::filesystem::path(std::string("/tmp/a\0b", 8))), "/tmp/a\\0b");
}

TEST(Text, OneLineEscapesWhatWouldBreakOrHideInALine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tbeam-2.7.0 ü", "tbeam-2.7.0 ü"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("a\0b\x1b[2J\x7f", 8), "a\\x00b\\x1b[2J\\x7f"},
        {"x\xC2\x85y\xE2\x80\xA8z", "x\\xc2\\x85y\\xe2\\x80\\xa8z"},
        {"bad\xFF", "bad\\xff"},
        // format characters: bidirectional overrides and isolates, zero-width ones, BOM
        {"abc\u202Egpj.exe", "abc\\xe2\\x80\\xaegpj.exe"},
        {"\u2066x\u2069\u200By\u200F\uFEFF\u061C\u00AD",
         "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8by"
         "\\xe2\\x80\\x8f\\xef\\xbb\\xbf\\xd8\\x9c\\xc2\\xad"},
        {"caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600"},
        // the joiners of a family emoji and of Persian letters are kept
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 \u0645\u06CC\u200C\u062E",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u0645\u06CC\u200C\u062E"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

// A long text is cut after whole characters and whole escapes, and ends in an ellipsis.
TEST(Text, OneLineCutsLongTextWithAnEllipsis) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},  // fits exactly: whole
        {"abcdefg", 6, "abcdef\u2026"},
        {"abcd\u00e9\u00e9x", 5, "abcd\u00e9\u2026"},  // never inside the two bytes of é
        {"ab\u65e5\u672c\u8a9e\U0001F600", 4, "ab\u65e5\u672c\u2026"},
        {"ab\ncdef", 3, "ab\u2026"},  // never inside an escape
        {"abc\u202Ez", 8, "abc\u2026"},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.max), c.want) << c.in << " " << c.max;

    std::string huge = "x\x1b[31m\u202e\n";
    huge.resize(1 << 20, 'a');
    const std::string shown = one_line(huge);
    EXPECT_EQ(shown, std::string("x\\x1b[31m\\xe2\\x80\\xae\\n") +
                         std::string(kShownChars - 23, 'a') + "\u2026");
    EXPECT_EQ(one_line(huge, std::string::npos).size(), huge.size() + 13);
    // The terminal's form is the same escapes, never cut.
    EXPECT_EQ(terminal_text(huge), one_line(huge, std::string::npos));
}

// The quoted form also escapes its quotes and backslashes, so the quotes show where it ends;
// the same escapes and cut otherwise.
TEST(Text, QuotedOneLine) {
    EXPECT_EQ(quoted_one_line("a\"b\\c\n\x01\u202e\xff caf\u00e9"),
              "\"a\\\"b\\\\c\\n\\x01\\xe2\\x80\\xae\\xff caf\u00e9\"");
    EXPECT_EQ(quoted_one_line("abcdef", 4), "\"abcd\u2026\"");
    EXPECT_EQ(quoted_one_line("ab\"", 3), "\"ab\u2026\"");  // an escape is never split
}

// A name made only of characters drawn as nothing shows nothing; one character to see is
// enough, whatever surrounds it.
TEST(Text, ShowsACharacter) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {" \t\n", false},
        {"\u00A0", false},        // no-break space
        {"\u200B", false},        // zero-width space
        {"\u202E", false},        // right-to-left override
        {"\u2066\u2069", false},  // an isolate and its end
        {"\u200C\u200D", false},  // the joiners alone
        {"\u3164", false},        // Hangul filler
        {"\u115F\u1160", false},  // Hangul choseong and jungseong fillers
        {"\uFFA0", false},        // halfwidth Hangul filler
        {"\uFE0F", false},        // a variation selector
        {"\U000E0020", false},    // a tag character
        {"\u2800", false},        // the blank Braille pattern
        {"\u3000\u180E", false},  // ideographic space, Mongolian vowel separator
        {"\x7F\u0085", false},    // DEL and a C1 control
        {"A", true},
        {" \u3164x\u200B", true},
        {"\u2801", true},        // a Braille pattern with a dot
        {"\U0001F600", true},    // an emoji
        {"\u2764\uFE0F", true},  // a heart with its selector
        {"\u0915\u094D\u200D", true},
        {"\xFF", true},  // an invalid byte is shown as an escape
    };
    for (const auto& [text, shows] : cases) EXPECT_EQ(shows_a_character(text), shows) << text;
}

TEST(Text, NodeId) {
    EXPECT_EQ(node_id_text(0), "!00000000");
    EXPECT_EQ(node_id_text(0xDEADBEEF), "!deadbeef");
    EXPECT_EQ(parse_node_id("!deadbeef"), 0xDEADBEEFu);
    EXPECT_EQ(parse_node_id("!DEADBEEF"), 0xDEADBEEFu);
    for (const char* bad : {"deadbeef", "!deadbee", "!deadbeef0", "!deadbeeg", "!+eadbeef", ""})
        EXPECT_EQ(parse_node_id(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vantrel
