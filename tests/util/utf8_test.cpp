/*
 * Checks UTF-8 handling on well-formed, overlong, surrogate, out-of-range and truncated sequences.
 * The same kinds of bad bytes go through first_invalid, which reports a position, and
 * decode_lossy, which puts U+FFFD in their place; append is checked by encoding characters.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> first_bad;
    };
    // The position is where the bad sequence starts, not where it breaks off: "ok" and two bytes
    // of a three-byte character give 2.
    const Case cases[] = {
        {"plain ascii", std::nullopt},
        {"\xC3\xA9t\xC3\xA9", std::nullopt},
        {"\xF0\x9F\x93\xA1", std::nullopt},  // U+1F4E1
        {"\xF4\x8F\xBF\xBF", std::nullopt},  // U+10FFFF
        {"ab\xC0\xAF", 2},                   // overlong "/"
        {"\xE0\x80\xAF", 0},                 // overlong three-byte
        {"\xF0\x80\x80\xAF", 0},             // overlong four-byte
        {"x\xED\xA0\x80", 1},                // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},             // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"ok\xE2\x82", 2},  // truncated
        {"\x80", 0},        // lone continuation
        {"\xFF", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(utf8::first_invalid(c.bytes), c.first_bad);
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    const std::string r = std::string(utf8::kReplacement);
    struct Case {
        std::string in, out;
    };
    // A lead byte and the bytes that may follow it share one replacement. After ED only 80 to 9F
    // may follow, so in ED A0 80 each byte stands alone and gives three.
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xE2\x82z", "a" + r + "z"},  // one truncated sequence, one U+FFFD
        {"\xF0\x9F\x93", r},            // truncated four-byte, one U+FFFD
        {"\xC0\xAF", r + r},            // C0 never starts a sequence
        {"\xED\xA0\x80", r + r + r},    // surrogate: three subparts
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(utf8::decode_lossy(c.in), c.out);
    }
}

TEST(Utf8, AppendEncodesEveryLength) {
    std::string s;
    // These characters take one, two, three and four bytes.
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F4E1'}) utf8::append(s, cp);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1");
    EXPECT_TRUE(utf8::valid(s));
}

}  // namespace
}  // namespace vantrel
