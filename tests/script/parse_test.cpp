// Script texts against what the parser makes of them: the program listing, or the first fault
// with its line.
#include <gtest/gtest.h>

#include <string>

#include "script/describe.h"
#include "script/parse.h"

namespace vantrel::script {
namespace {

// The listing of a program, or "Line N: message".
std::string outcome(std::string_view source) {
    // A parse failure already carries its "Line N: " prefix, so the message is returned as it is.
    const auto parsed = parse_script(source);
    if (!parsed) return parsed.message();
    return dump_program(*parsed);
}

// Opens with the quote that closes the echoed line, so a row ends its own text at the last echoed
// word and appends this.
const std::string kDontUnderstand =
    "'. Lines are meshtastic commands (meshtastic --sendtext \u2026), or start with when, every, "
    "at, if, else, wait, log or stop.";

TEST(ParseScript, ProgramsAndFaults) {
    const struct {
        // One trailing colon is dropped from headers and log lines even when it stood inside
        // quotes. So contains "stop:" at the end of a header looks for "stop", and a second colon
        // after the quote keeps the first. Command lines differ: "--info x:" loses the colon,
        // while "--sendtext" text keeps it.
        std::string source;
        // Wait rows cover both ways a huge count is written. Stuck to its unit,
        // 99999999999999999999 is capped at the 64-bit maximum; as a separate word it is refused,
        // though 18446744073709551615 in that position still fits and parses.
        std::string expected;
    } cases[] = {
        // Lines, blank and comment lines, line endings.
        {"", ""},
        {"\n  \n# note\n\t# indented note\n:\n\":\"  # quoted colon\n", ""},
        {"log a\r\nlog b\r\n", "1: log [a]\n2: log [b]\n"},
        {"log a\nlog b", "1: log [a]\n2: log [b]\n"},
        {"\n\nlog a\n  stray\n", "Line 4: unexpected indentation"},
        // Startup lines wherever they stand.
        {"log one\nwhen connected\n  log two\nlog three\n",
         "1: log [one]\n4: log [three]\n2: when a radio connects\n  3: log [two]\n"},
        // Command lines keep every word; the colon rule.
        {"meshtastic --sendtext \"hi there\" x:",
         "1: command [meshtastic] [--sendtext] [hi there] [x:]\n"},
        {"Meshtastic --info x:", "1: command [Meshtastic] [--info] [x]\n"},
        {"--set lora.region EU_868 # comment", "1: command [--set] [lora.region] [EU_868]\n"},
        {"vantrel --sendtext a#b x\"#\"y", "1: command [vantrel] [--sendtext] [a#b] [x#y]\n"},
        {"meshtastic --sendtext a\"b c\"'d'", "1: command [meshtastic] [--sendtext] [ab cd]\n"},
        {"meshtastic --sendtext ''", "1: command [meshtastic] [--sendtext] []\n"},
        // Log lines: one outer pair of quotes, nothing else interpreted, the colon rule.
        {"log \"it's # \\n\"", "1: log [it's # \\n]\n"},
        {"say 'a' 'b'", "1: log [a' 'b]\n"},
        {"log done:", "1: log [done]\n"},
        {"log \"done:\"", "1: log [done]\n"},
        {"log :", "1: log []\n"},
        {"log", "1: log []\n"},
        {"log:", "1: log []\n"},
        {"LOG  x  ", "1: log [x]\n"},
        {"l\"og\" two words", "1: log [two]\n"},
        {"log: more", "Line 1: I don't understand 'log: more" + kDontUnderstand},
        // wait and stop.
        {"wait 1h 30m", "1: wait 90 min\n"},
        {"wait 30s please", "Line 1: use 'wait 30s'"},
        {"wait", "Line 1: expected a duration like 30s, 10m, 2h or 1d"},
        {"wait 9999999999d", "1: wait 9999999999 days\n"},
        {"wait 99999999999999999999s", "1: wait 18446744073709551615 s\n"},
        {"wait 99999999999999999999 days",
         "Line 1: 99999999999999999999 isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"wait 18446744073709551615 days 5s", "1: wait 18446744073709551615 s\n"},
        {"stop now please", "1: stop\n"},
        // Headers and bodies; tabs count four.
        {"When Connected:\n\tlog a\n    log b\n",
         "1: when a radio connects\n  2: log [a]\n  3: log [b]\n"},
        {"when connected\n\tlog a\n  log b\n",
         "Line 3: this line is indented, but isn't inside a when, every, at or if block"},
        {"when connected\nwhen disconnected\n  log a\n",
         "Line 1: nothing to do under 'when': indent the lines that belong to it"},
        {"every 10m\n", "Line 1: nothing to do under 'every': indent the lines that belong to it"},
        {"  When connected\n    log a\n",
         "Line 1: 'when' blocks go at the start of a line, not inside another block"},
        {"when connected\n  at 8:00\n    log a\n",
         "Line 2: 'at' blocks go at the start of a line, not inside another block"},
        {"when connected\n  log a\n    log b\n", "Line 3: unexpected indentation"},
        {"  log a\n",
         "Line 1: this line is indented, but isn't inside a when, every, at or if block"},
        // The body's fault comes before the header's.
        {"when nonsense\n  bogus line\n",
         "Line 2: I don't understand 'bogus line" + kDontUnderstand},
        {"every 5x\n  log a\n", "Line 1: 5x isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"at noon\n  log a\n", "Line 1: noon isn't a time (try 20:00 or 8:30pm)"},
        {"at 8:30 pm\n  log a\n", "Line 1: use 'at 20:00'"},
        {"every 59s\n  log a\n", "Line 1: schedules can't run more often than once a minute"},
        {"when message contains \"stop:\":\n  log a\n",
         "1: when a message arrives containing \"stop:\"\n  2: log [a]\n"},
        {"when message contains \"stop:\"\n  log a\n",
         "1: when a message arrives containing \"stop\"\n  2: log [a]\n"},
        // if, else if, else.
        {"if message contains hi:\n  log a\nelse if message contains ho\n  log b\nelse:\n  log c\n",
         "1: if message contains \"hi\"\n  2: log [a]\nelse\n  3: if message contains \"ho\"\n"
         "    4: log [b]\n  else\n    6: log [c]\n"},
        {"when connected\n  if message on 0\n      log a\n  log b\n",
         "1: when a radio connects\n  2: if message on channel 0\n    3: log [a]\n  4: log [b]\n"},
        {"if message on 0\n# gap\n\n  log a\n   # deeper note\n  log b\n",
         "1: if message on channel 0\n  4: log [a]\n  6: log [b]\n"},
        {"if message on 0\nlog a\n",
         "Line 1: nothing to do under 'if': indent the lines that belong to it"},
        {"if message on 0\n  log a\nelse if message on 1\nlog b\n",
         "Line 3: nothing to do under 'if': indent the lines that belong to it"},
        {"if message on 0\n  log a\nelse\nlog b\n", "Line 3: nothing to do under 'else'"},
        {"if message on 0\n  log a\nelse now\n  log b\n",
         "Line 3: use 'else' on its own line, or 'else if \u2026'"},
        {"if message on 0\n  log a\nelse\n  log b\nelse\n  log c\n",
         "Line 5: 'else' without an 'if' above it"},
        {"else\n  log a\n", "Line 1: 'else' without an 'if' above it"},
        {"log a\nelse\n", "Line 2: 'else' without an 'if' above it"},
        {"if message on 0\n  log a\n  else\n", "Line 3: 'else' without an 'if' above it"},
        {"if message on 0\n  log a\n    else\n", "Line 3: unexpected indentation"},
        {"if bogus\n  log 'open\n",
         "Line 1: I don't know the condition 'bogus'. Try: battery of !id "
         "below 30, node !id heard within 1h, node !id silent for 2h, "
         "message contains \"text\", time between 22:00 and 6:00"},
        // Splitting faults, on any line, before any block fault.
        {"  log a\nmeshtastic --sendtext 'open\n", "Line 2: unclosed ' quote"},
        {"meshtastic --sendtext \"open\\", "Line 1: unclosed \" quote"},
        {"reboot now", "Line 1: I don't understand 'reboot now" + kDontUnderstand},
    };
    // The source is printed on failure because many rows share the same expected message and would
    // be hard to tell apart without it.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
}

// A chain as long as a script can hold parses, and its program goes without deep recursion.
TEST(ParseScript, AnElseIfChainOfAnyLengthParses) {
    std::string source = "if message on 0\n  log 0\n";
    // Starts at one for the opening "if"; each pass of the loop below adds one "else if".
    std::size_t arms = 1;
    // Adds arms until one more would push the script past its size bound. With 24 bytes for the
    // first block, 27 for each arm and a bound of 1 MiB, that makes 38836 arms.
    for (const std::string arm = "else if message on 1\n stop\n";
         source.size() + arm.size() <= kMaxScriptBytes; ++arms)
        source += arm;
    auto parsed = parse_script(source);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    std::size_t length = 0;
    // Follows the chain with a pointer instead of recursion, so the test's own stack use doesn't
    // grow with the number of arms. The loop has no condition of its own and ends at the arm whose
    // else block is empty.
    for (const ScriptStatement* s = &parsed->startup.at(0);;) {
        const auto& chain = std::get<If>(*s);
        ++length;
        if (chain.else_block.empty()) break;
        // An "else if" is stored as an If inside the else block of the arm before it, so the next
        // arm is that block's first statement.
        s = &chain.else_block.at(0);
    }
    EXPECT_EQ(length, arms);
    // Keeps the test meaningful: the equality above would also hold for a short chain, which could
    // not show that deep recursion is avoided.
    EXPECT_GT(arms, 30000u);
}

// Checks the shape the long chain relies on, arm by arm, with the line number kept by each If.
TEST(ParseScript, ElseIfChainsNestOneIfEach) {
    std::string source = "if message on 0\n  log 0\n";
    // Appended rather than joined to temporaries, which g++ 12 at -O3 takes for a copy out of
    // bounds (-Warray-bounds, a false positive).
    for (int i = 1; i <= 3; ++i) {
        source += "else if message on ";
        source += std::to_string(i);
        source += "\n  log ";
        source += std::to_string(i);
        source += '\n';
    }
    const auto parsed = parse_script(source);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    const ScriptProgram& program = *parsed;
    const ScriptStatement* s = &program.startup.at(0);
    for (LineNo line = 1; line <= 7; line += 2) {
        const auto& chain = std::get<If>(*s);
        EXPECT_EQ(chain.line, line);
        if (line == 7) {
            EXPECT_TRUE(chain.else_block.empty());
            break;
        }
        // ASSERT stops the test before the unchecked index below could read an empty block. The
        // size of one also shows that nothing else is stored beside the nested If.
        ASSERT_EQ(chain.else_block.size(), 1u);
        s = &chain.else_block[0];
    }
}

// Input from outside is bounded: the script's size, a line's length, block and condition depth.
TEST(ParseScript, Bounds) {
    // Reduces a result to a short text. The programs built here can be very large, so success is
    // just "parsed" and not a listing.
    const auto fault = [](const std::string& source) {
        const auto parsed = parse_script(source);
        return parsed ? std::string("parsed") : parsed.message();
    };
    EXPECT_EQ(fault("log " + std::string(kMaxLineBytes - 4, 'x')), "parsed");
    EXPECT_EQ(fault("log a\nlog " + std::string(kMaxLineBytes - 3, 'x')),
              "Line 2: this line is longer than 4096 bytes");

    std::string big;
    while (big.size() < kMaxScriptBytes) big += "log " + std::string(995, 'x') + "\n";
    // Each line of the big script is 1000 bytes, so the loop above stops after 1049 lines, or
    // 1049000 bytes. The cut to exactly 1 MiB falls inside the last line and still has to parse.
    EXPECT_EQ(fault(big.substr(0, kMaxScriptBytes)), "parsed");
    EXPECT_EQ(fault(big + "log a\n"),
              "Line 1050: the script is longer than 1 MiB; split it into "
              "several scripts");
    // Saving refuses with the same fault, whatever the source's shape: one line past the bound,
    // a last line that crosses it, any line over the parser's bound.
    EXPECT_TRUE(script_size_fault(big.substr(0, kMaxScriptBytes)).ok());
    EXPECT_EQ(script_size_fault(big + "log a\n").message(), fault(big + "log a\n"));
    // The first row breaks both bounds with a single line, and the script's size is what gets
    // reported. In the last row the script as a whole is small enough, so the long line is named
    // even though another line follows it.
    const struct {
        std::string source, expected;
    } refused[] = {
        {"log " + std::string(kMaxScriptBytes, 'x'),
         "Line 1: the script is longer than 1 MiB; split it into several scripts"},
        {big + "log " + std::string(10, 'x'),
         "Line 1050: the script is longer than 1 MiB; split it into several scripts"},
        {big.substr(0, kMaxScriptBytes - 8) + "log abcdefghij\n",
         "Line 1049: the script is longer than 1 MiB; split it into several scripts"},
        {"log a\r\nlog " + std::string(kMaxLineBytes, 'x') + "\r\nlog b",
         "Line 2: this line is longer than 4096 bytes"},
    };
    // Both functions are held to the same literal text, so a change to one alone fails here. The
    // expected message is printed instead of the source, which can exceed 1 MiB.
    for (const auto& c : refused) {
        EXPECT_EQ(script_size_fault(c.source).message(), c.expected) << c.expected;
        EXPECT_EQ(fault(c.source), c.expected) << c.expected;
    }

    std::string nested;
    for (std::size_t depth = 0; depth < kMaxBlockDepth; ++depth)
        nested += std::string(depth, ' ') + "if message on 0\n";
    EXPECT_EQ(fault(nested + std::string(kMaxBlockDepth, ' ') + "log a\n"), "parsed");
    // This 65th "if" has no body either, but the depth fault is the one reported.
    EXPECT_EQ(fault(nested + std::string(kMaxBlockDepth, ' ') + "if message on 0\n"),
              "Line 65: if blocks nest too deeply here (at most 64 levels)");
    // An `else if` chain is one level, however long: the 64th nested `if` may carry one, and
    // real nesting inside any of its arms still meets the bound.
    const std::string then_line = std::string(kMaxBlockDepth + 2, ' ') + "log a\n";
    // Indented like the innermost "if", at 63 spaces, which is what attaches the arm to that one
    // and not to an outer block.
    const std::string else_if = std::string(kMaxBlockDepth - 1, ' ') + "else if message on ";
    std::string chained = nested;
    // The body goes first in each round because it belongs to the header before it. After 200
    // rounds the last "else if" is still without a body, and the two checks below each supply it.
    // The bodies here are indented two spaces deeper than the one added there, so arms of a chain
    // needn't share an indentation.
    for (int arm = 0; arm < 200; ++arm) {
        chained += then_line;
        chained += else_if;
        chained += std::to_string(arm);
        chained += '\n';
    }
    EXPECT_EQ(fault(chained + std::string(kMaxBlockDepth, ' ') + "log b\n"), "parsed");
    EXPECT_EQ(fault(chained + std::string(kMaxBlockDepth, ' ') + "if message on 0\n"),
              "Line 465: if blocks nest too deeply here (at most 64 levels)");

    // A line of a thousand "not"s is refused without deep recursion.
    std::string nots = "if";
    // The finished line is 4015 bytes, under the 4096-byte line bound, so it's the limit on
    // connectives that refuses it and not its length.
    for (int i = 0; i < 1000; ++i) nots += " not";
    EXPECT_EQ(fault(nots + " message on 0\n  log a\n"),
              "Line 1: this condition has more than 64 and, or and not words; split it into "
              "several if lines");
}

// The same "Line N: " prefix is put before plain text and before the message of an existing
// failure.
TEST(ParseScript, LineErrors) {
    EXPECT_EQ(script_line_error(7, "boom").message, "Line 7: boom");
    EXPECT_EQ(script_line_error_from_cause(3, fail("No radio connected")).message,
              "Line 3: No radio connected");
    // A parse fault is the same error value, its cause empty.
    EXPECT_EQ(parse_script("\n\nlog a\n  stray\n").error(), fail("Line 4: unexpected indentation"));
}

}  // namespace
}  // namespace vantrel::script
