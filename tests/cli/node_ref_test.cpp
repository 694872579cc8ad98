// Node references: every accepted form and the error text.
#include <gtest/gtest.h>

#include "cli/node_ref.h"

namespace vantrel::cli {
namespace {

// Runs parse_destination over a table in which a number means the text is accepted and nullopt
// that it is refused, then checks the wording of the refusal. A bare text of digits is decimal:
// 20481024 stays that number although it is also eight hex digits. Value, not length, decides what
// fits, so !000000001 gives 1 while !1a3f2c19e is too large for 32 bits.
TEST(NodeRef, ReadsEveryFormAndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> node;
    } cases[] = {
        {" ^all ", 0xFFFFFFFF},
        {"^ALL", std::nullopt},
        {"!a3f2c19e", 0xA3F2C19E},
        {"!A3F2C19E", 0xA3F2C19E},
        {"0xa3f2c19e", 0xA3F2C19E},
        {"a3f2c19e", 0xA3F2C19E},
        {"0XA3F2C19E", std::nullopt},
        {"!000000001", 1},
        {"!1a3f2c19e", std::nullopt},
        {"305419896", 305419896},
        {"20481024", 20481024},
        {"+42", 42},
        {"-42", std::nullopt},
        {"4294967296", std::nullopt},
        {"!", std::nullopt},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"!ffffffff", 0xFFFFFFFF},
        {"!+1f", 0x1F},
        {"!-1", std::nullopt},
        {"+a3f2c19", 0x0A3F2C19},
        {"a3f2c19g", std::nullopt},
        {"\u00a0!2a\u2003", 0x2A},
    };
    for (const auto& c : cases) {
        auto got = parse_destination(c.text);
        if (c.node) {
            ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
            EXPECT_EQ(*got, *c.node) << c.text;
        } else {
            EXPECT_FALSE(got.ok()) << c.text;
        }
    }
    // The message quotes the text after trimming, so the outer blanks are gone.
    EXPECT_EQ(parse_destination(" !zz ").message(), "!zz isn't a node ID (like !a3f2c19e)");
    EXPECT_EQ(parse_destination("nobody").message(), "nobody isn't a node ID (like !a3f2c19e)");
    // Escapes go byte by byte: U+202E becomes its three UTF-8 bytes.
    EXPECT_EQ(parse_destination("\u202e!ab\x1b").message(),
              "\\xe2\\x80\\xae!ab\\x1b isn't a node ID (like !a3f2c19e)");
}

}  // namespace
}  // namespace vantrel::cli
