/*
 * Checks the quoting of text for a shell command line. shell_quote leaves plain words bare and
 * single-quotes the rest, while shell_quote_one_line changes to the $'...' form when a character
 * could break or disturb the line. The one-line results are also run through a real bash, which
 * must give back the original bytes. The last test covers the destination option added to a
 * command.
 */
#include "util/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantrel {
namespace {

TEST(ShellQuote, SafeTextStaysBareEverythingElseIsSingleQuoted) {
    struct Case {
        std::string in, out;
    };
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
    // it again: it's becomes 'it'\''s'.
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
        {"*", "'*'"},
        {"$HOME", "'$HOME'"},
        {"a&b", "'a&b'"},
        {"~", "'~'"},
        {"a;b", "'a;b'"},
        {"\"", "'\"'"},
        {"\\", "'\\'"},
        {"a\tb", "'a\tb'"},
        {"`x`", "'`x`'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(shell_quote(c.in), c.out);
    }
}

// The bytes bash reads back from a word: `printf %s WORD`. The script reaches bash through the
// environment, so no other shell reads the word first.
std::string bash_reads(const std::string& word) {
    ::setenv("VANTREL_QUOTE_SCRIPT", ("printf %s " + word).c_str(), 1);
    // popen starts a shell of its own, which expands the quoted variable into a single argument
    // and doesn't parse its contents again.
    FILE* out = ::popen("/bin/bash -c \"$VANTREL_QUOTE_SCRIPT\"", "r");
    std::string read;
    char buffer[256];
    // Reading the pipe directly keeps a final newline, which a command substitution would drop. If
    // popen fails, the loop is skipped and the result is empty.
    for (std::size_t n; out && (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        read.append(buffer, n);
    if (out) ::pclose(out);
    return read;
}

TEST(ShellQuote, OneLineFormEscapesLineBreakingCharactersAndRoundTrips) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nrm -rf ~", "$'a\\nrm -rf ~'"},
        {"a\r\nb\tc", "$'a\\r\\nb\\tc'"},
        {"a\x7F\x1b", "$'a\\x7f\\x1b'"},
        {"a\xC2\x85z", "$'a\\xc2\\x85z'"},           // NEL
        {"a\xE2\x80\xA8z", "$'a\\xe2\\x80\\xa8z'"},  // line separator
        {"a\xFFz", "$'a\\xffz'"},                    // a stray byte, kept as it is
        {"a\u202Ez", "$'a\\xe2\\x80\\xaez'"},        // right-to-left override
        {std::string(200, 'a') + "\n", "$'" + std::string(200, 'a') + "\\n'"},  // never cut
        {"it's\n\\", "$'it\\'s\\n\\\\'"},
        {"\n$HOME `x` \"q\" caf\xC3\xA9", "$'\\n$HOME `x` \"q\" caf\xC3\xA9'"},
        {"caf\xC3\xA9 it's", "'caf\xC3\xA9 it'\\''s'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string word = shell_quote_one_line(c.in);
        EXPECT_EQ(word, c.out);
        EXPECT_EQ(word.find('\n'), std::string::npos);
        EXPECT_EQ(bash_reads(word), c.in);
    }
}

TEST(ShellQuote, DestinationSuffix) {
    // No destination gives no option, but 0 is a value like any other and is written out with all
    // eight digits.
    EXPECT_EQ(dest_option_suffix(std::nullopt), "");
    EXPECT_EQ(dest_option_suffix(0), " --dest !00000000");
    EXPECT_EQ(dest_option_suffix(0x0a1b2c3d), " --dest !0a1b2c3d");
    EXPECT_EQ(dest_option_suffix(0xFFFFFFFFu), " --dest !ffffffff");
}

}  // namespace
}  // namespace vantrel
