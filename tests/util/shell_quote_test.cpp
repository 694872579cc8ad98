#include "util/shell_quote.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ShellQuote, SafeTextStaysBareEverythingElseIsSingleQuoted) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"A-z_0.9,:/+=@!", "A-z_0.9,:/+=@!"},
        {"base64:AQ==", "base64:AQ=="},
        {"", "''"},
        {"Base Camp", "'Base Camp'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"https://x.org/#a", "'https://x.org/#a'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"\xF0\x9F\x93\xA1", "'\xF0\x9F\x93\xA1'"},
        {"*", "'*'"}, {"$HOME", "'$HOME'"}, {"a&b", "'a&b'"}, {"~", "'~'"}, {"a;b", "'a;b'"},
        {"\"", "'\"'"}, {"\\", "'\\'"}, {"a\tb", "'a\tb'"}, {"`x`", "'`x`'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(shell_quote(c.in), c.out);
    }
}

TEST(ShellQuote, OneLineFormReplacesLineBreakingCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nrm -rf ~", "'a" + r + "rm -rf ~'"},
        {"a\r\nb", "'a" + r + r + "b'"},
        {std::string("a\0b", 3), "'a" + r + "b'"},
        {"a\x7F", "'a" + r + "'"},
        {"a\xC2\x85z", "'a" + r + "z'"},          // NEL
        {"a\xE2\x80\xA8z", "'a" + r + "z'"},      // line separator
        {"a\xFFz", "'a" + r + "z'"},              // a stray byte
        {"caf\xC3\xA9 it's", "'caf\xC3\xA9 it'\\''s'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(shell_quote_one_line(c.in), c.out);
    }
}

TEST(ShellQuote, DestinationSuffix) {
    EXPECT_EQ(dest_option_suffix(std::nullopt), "");
    EXPECT_EQ(dest_option_suffix(0), " --dest !00000000");
    EXPECT_EQ(dest_option_suffix(0x0a1b2c3d), " --dest !0a1b2c3d");
    EXPECT_EQ(dest_option_suffix(0xFFFFFFFFu), " --dest !ffffffff");
}

}  // namespace
}  // namespace vantrel
