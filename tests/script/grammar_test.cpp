// Triggers, schedules, conditions and their value grammars, read from the words of one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/words.h"
#include "script/describe.h"
#include "script/grammar.h"
#include "util/decimal_text.h"

namespace vantrel::script {
namespace {

// Feeds the duration, trigger and condition checks. A line that fails to split is reported here
// and comes back as an empty list. The parsers take an empty list as ordinary input (an empty
// condition has its own message), so without the check here a splitting failure could pass for a
// normal refusal.
std::vector<std::string> words(std::string_view line) {
    auto split = cli::split_script_words(line);
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which doesn't compile in a
    // function that returns a vector.
    EXPECT_TRUE(split.ok()) << line;
    return split.ok() ? *split : std::vector<std::string>{};
}

// "= seconds/used" or the message.
std::string duration(std::string_view line) {
    const auto w = words(line);
    const auto d = parse_duration(w);
    if (!d) return d.message();
    // The second number is how many words the duration took, which tells a caller where the rest
    // of the line starts. "2 days 6h" is 172800 + 21600 seconds from three words, so it gives
    // "194400/3"; "10m please" gives "600/1" and leaves "please" unread.
    return std::to_string(d->seconds) + "/" + std::to_string(d->used);
}

// Parts add up, and a number and its unit may share a word or stand in two. After a good part, a
// bare number, an empty word or plain text ends the duration quietly, but a number stuck to an
// unknown unit, as in "1h 5x", is an error. Long unit names need the space: "30 sec" is read,
// "30sec" is refused. "ms" counts as minutes, so "30 ms" is 1800.
TEST(Grammar, Durations) {
    const struct {
        const char* words;
        // The last rows sit around the 64-bit limit. 213503982334601 days is 18446744073709526400
        // seconds, the largest whole number of days that fits, and comes out exact. Beyond that
        // the total stays at 18446744073709551615, and later parts such as "1s" still count as
        // used words.
        const char* expected;
    } cases[] = {
        {"90s", "90/1"},
        {"1 minute", "60/2"},
        {"1h 30m", "5400/2"},
        {"1h30m", "5400/1"},
        {"1 hour 30 minutes", "5400/4"},
        {"2 days 6h", "194400/3"},
        {"30 s", "30/2"},
        {"30 sec", "30/2"},
        {"30 secs", "30/2"},
        {"30 SECONDS", "30/2"},
        {"30 ms", "1800/2"},
        {"+5 hrs", "18000/2"},
        {"10m please", "600/1"},
        {"10m 5", "600/1"},
        {"10m '' 5m", "600/1"},
        {"10", "expected a duration like 30s, 10m, 2h or 1d"},
        {"monday", "expected a duration like 30s, 10m, 2h or 1d"},
        {"", "expected a duration like 30s, 10m, 2h or 1d"},
        {"0s", "a duration must be more than zero"},
        {"0 days 0m", "a duration must be more than zero"},
        {"30sec", "30sec isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"5X", "5x isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"1h 5x", "5x isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"1h30", "1h30 isn't a duration (try 30s, 10m, 2h or 1d)"},
        // Any size saturates instead of wrapping.
        {"99999999999999999999d", "18446744073709551615/1"},
        {"18446744073709551615 days 1s", "18446744073709551615/3"},
        {"213503982334601d", "18446744073709526400/1"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration(c.words), c.expected) << c.words;
}

// The result is minutes since midnight: "8:30pm" is 20 * 60 + 30 = 1230, "12am" is 0 and "12PM" is
// 720. Refusals come in two wordings. A word without the shape of a time gets the "(try ...)"
// hint; one with the shape but an hour or minute out of range, such as "24:00", "13pm" or "8:60",
// gets the short message.
TEST(Grammar, TimesOfDay) {
    const struct {
        const char* word;
        const char* expected;
    } cases[] = {
        {"20:00", "1200"},
        {"8:30pm", "1230"},
        {"8:30am", "510"},
        {"8:30", "510"},
        {"8", "480"},
        {"8pm", "1200"},
        {"12am", "0"},
        {"12PM", "720"},
        {"7:5", "425"},
        {"+7:+05", "425"},
        {"23:59", "1439"},
        {"0:00", "0"},
        {"noon", "noon isn't a time (try 20:00 or 8:30pm)"},
        {"8:", "8: isn't a time (try 20:00 or 8:30pm)"},
        {":30", ":30 isn't a time (try 20:00 or 8:30pm)"},
        {"8:30:00", "8:30:00 isn't a time (try 20:00 or 8:30pm)"},
        {"PM", "pm isn't a time (try 20:00 or 8:30pm)"},
        {"99999999999:00", "99999999999:00 isn't a time (try 20:00 or 8:30pm)"},
        {"24:00", "24:00 isn't a time"},
        {"13pm", "13pm isn't a time"},
        {"0am", "0am isn't a time"},
        {"8:60", "8:60 isn't a time"},
    };
    for (const auto& c : cases) {
        const auto t = parse_time_of_day(c.word);
        // Success is tested on the result, not on the number in it, because midnight is a valid 0.
        EXPECT_EQ(t ? std::to_string(*t) : t.message(), c.expected) << c.word;
    }
}

// Two number readers with different rules: a battery level must be finite and may carry percent
// signs, while is_decimal_number also takes infinities and NaN and allows no percent sign.
TEST(Grammar, BatteryLevelsAndNumbers) {
    EXPECT_EQ(*parse_battery_level("30"), 30);
    EXPECT_EQ(*parse_battery_level("30%%"), 30);
    EXPECT_EQ(*parse_battery_level("12.5"), 12.5);
    // No range is applied at this level: a negative percentage parses like any other number.
    EXPECT_EQ(*parse_battery_level("-5"), -5);
    EXPECT_EQ(*parse_battery_level("+1e2%"), 100);
    // The message quotes the word as it was given, so a lone "%" is still shown even though
    // percent signs are dropped when a level is read. "1e999" is here because it is too large for
    // a double.
    for (const char* bad : {"low", "", "%", "1e999", "inf", "nan", "0x10", "1.2.3", "e5"})
        EXPECT_EQ(parse_battery_level(bad).message(), std::string(bad) + " isn't a number") << bad;

    // Digits may be missing on one side of the point but not on both, and the special names are
    // matched without regard to case.
    for (const char* yes : {"-12.5", "-inf", "-Infinity", "NaN", ".5", "-5.", "1e-3", "+2E+9", "7"})
        EXPECT_TRUE(is_decimal_number(yes)) << yes;
    // The whole text has to be a number: a leading space, a trailing letter, an exponent without
    // digits or a cut-off "infinit" each refuse it.
    for (const char* no : {"-", "", "-.", "--5", "-e5", "1e", "-5x", "-infinit", "-nan(1)", " 1"})
        EXPECT_FALSE(is_decimal_number(no)) << no;
}

// The trigger's sentence, or the message.
std::string trigger(std::string_view line) {
    // The words include the leading when, every or at. Comparing the described sentence checks
    // meaning rather than spelling: "at 8:30pm" and "every day at 20:30" both come out as "every
    // day at 20:30".
    const auto t = parse_trigger(words(line));
    return t ? describe_trigger(*t) : t.message();
}

// Starts with the closing quote of the echoed event, so a row writes the message up to the event's
// last word and appends this.
const std::string kUnknownEvent =
    "'. Try: message on \"Channel\" contains \"text\", direct message, node !id appears, node "
    "!id silent for 2h, battery of !id below 30, connected, disconnected";

// "every" has two forms, a day with a time and an interval, and a line that doesn't fit the first
// is read as the second. That is why "every day at 8:30 pm", with one word too many, complains
// about a duration. In the day form the time is checked before the day, so "every funday at 25:00"
// reports the time. The one-minute minimum applies to schedules alone; "silent for 45s" is
// accepted.
TEST(Grammar, Triggers) {
    const struct {
        // Quotes are gone once the line is split, so "Storm Ops" in quotes is one channel name,
        // while without them "Ops" is a stray word. A filter given twice keeps the later value:
        // "from !a3f2c19e from !b1" ends as !000000b1. A leading "a" or "an" is skipped before the
        // event is matched or echoed; "the" is not.
        std::string line;
        // Strings rather than const char*, because some rows join their text to kUnknownEvent.
        // Control and text-direction characters from the input are expected as \x escapes, so a
        // message can't move the cursor or reorder what is displayed.
        std::string expected;
    } cases[] = {
        // Schedules.
        {"every 90s", "every 90 s"},
        {"every 1 minute", "every 1 min"},
        {"every 1h 30m", "every 90 min"},
        {"every 1 hour 30m", "every 90 min"},
        {"every 2h", "every 2 h"},
        {"every 1d", "every 1 day"},
        {"every 59s", "schedules can't run more often than once a minute"},
        {"every 0s", "a duration must be more than zero"},
        {"every", "expected a duration like 30s, 10m, 2h or 1d"},
        {"every 10 minutes please", "didn't expect 'please' after the interval"},
        {"every 10 minutes please now", "didn't expect 'please now' after the interval"},
        {"every 10", "expected a duration like 30s, 10m, 2h or 1d"},
        {"every monday", "expected a duration like 30s, 10m, 2h or 1d"},
        {"every 5x", "5x isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"at 8:30pm", "every day at 20:30"},
        {"every day at 20:30", "every day at 20:30"},
        {"AT 12am", "every day at 00:00"},
        {"at 8:30 pm", "use 'at 20:00'"},
        {"at", "use 'at 20:00'"},
        {"at noon", "noon isn't a time (try 20:00 or 8:30pm)"},
        {"every day at 8:30 pm", "expected a duration like 30s, 10m, 2h or 1d"},
        {"every Mondays at 8:00", "every Monday at 08:00"},
        {"every sunday AT 0:05", "every Sunday at 00:05"},
        {"every funday at 8:00", "funday isn't a day (try day, monday \u2026 sunday)"},
        {"every Days at 8:00", "Days isn't a day (try day, monday \u2026 sunday)"},
        {"every funday at 25:00", "25:00 isn't a time"},
        {"every fun\u202eday at 8:00",
         "fun\\xe2\\x80\\xaeday isn't a day (try day, monday \u2026 sunday)"},
        {"every 10 minutes \x1b[2J", "didn't expect '\\x1b[2J' after the interval"},
        // Node events.
        {"when a new node appears", "when a new node appears"},
        {"when any node", "when a new node appears"},
        {"when new node appears now", "when a new node appears"},
        {"when node Heron appears", "when \"Heron\" appears"},
        {"when node 42 appears", "when !0000002a appears"},
        {"when node !a3f2c19e appears again",
         "I don't know the event 'node !a3f2c19e appears again" + kUnknownEvent},
        {"when node Heron silent for 90m", "when \"Heron\" has been silent for 90 min"},
        {"when node Heron silent for 45s", "when \"Heron\" has been silent for 45 s"},
        {"when node Heron silent for 90m today",
         "I don't know the event 'node Heron silent for 90m today" + kUnknownEvent},
        {"when node Heron silent for", "expected a duration like 30s, 10m, 2h or 1d"},
        {"when node Heron", "I don't know the event 'node Heron" + kUnknownEvent},
        {"when battery of !0000002a below 20%", "when !0000002a's battery drops below 20%"},
        {"when battery of x below 20.50", "when \"x\"'s battery drops below 20.5%"},
        {"when battery of !a3f2c19e above 20",
         "I don't know the event 'battery of !a3f2c19e above 20" + kUnknownEvent},
        {"when battery of !a3f2c19e below low", "low isn't a number"},
        {"when connected", "when a radio connects"},
        {"when disconnected", "when the radio disconnects"},
        {"when the radio disconnects",
         "I don't know the event 'the radio disconnects" + kUnknownEvent},
        {"when", "I don't know the event '" + kUnknownEvent},
        {"when an", "I don't know the event '" + kUnknownEvent},
        // Message events: filters in any order, shown in a fixed one.
        {"when message", "when a message arrives"},
        {"when direct message from !a3f2c19e containing help on 2",
         "when a direct message arrives on channel 2 from !a3f2c19e containing \"help\""},
        {"when messages in channel 3", "when a message arrives on channel 3"},
        {"when message on 99999999999", "when a message arrives on \"99999999999\""},
        {"when message on \"Storm Ops\"", "when a message arrives on \"Storm Ops\""},
        {"when message on Storm Ops", "didn't expect 'ops' here (use on, from or contains)"},
        {"when message on channel x", "x isn't a channel number"},
        {"when message on channel", "expected a channel number"},
        {"when message on", "expected a channel name or number"},
        {"when message arrives", "didn't expect 'arrives' here (use on, from or contains)"},
        {"when message from", "expected who it's from after 'from'"},
        {"when message contains", "expected the text to look for after 'contains'"},
        {"when message from !a3f2c19e from !b1", "when a message arrives from !000000b1"},
        {"when message contains \"stop:\"", "when a message arrives containing \"stop:\""},
        {"when direct", "expected 'direct message'"},
        {"when direct node", "expected 'direct message'"},
    };
    for (const auto& c : cases) EXPECT_EQ(trigger(c.line), c.expected) << c.line;
}

// Shows the parsed tree in prefix form, and(...), or(...) and not(...), which makes the grouping
// visible where a sentence would hide it.
std::string condition(std::string_view line) {
    const auto c = parse_condition(words(line));
    return c ? dump_condition(*c) : c.message();
}

// Like kUnknownEvent, this opens with the quote that closes the echoed words. The echo covers just
// the operand that failed: "foo or bar" names 'foo' alone.
const std::string kUnknownCondition =
    "'. Try: battery of !id below 30, node !id heard within 1h, node !id silent for 2h, message "
    "contains \"text\", time between 22:00 and 6:00";

// "not" takes only the operand right after it, and a run of "or" nests to the right: or(1, or(2,
// 3)). The "and" inside "time between 22:00 and 6:00" belongs to the range and the next one joins
// conditions. Quoting doesn't shield a connective, since quotes are gone by then: contains "or"
// leaves 'message contains' as the failed operand. A connective with nothing after it fails on an
// empty operand.
TEST(Grammar, Conditions) {
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"time between 22:00 and 6:00 and battery of !a3f2c19e above 30",
         "and(time between 22:00 and 06:00, battery of !a3f2c19e above 30%)"},
        {"not message from !a3f2c19e or message on 0",
         "or(not(message from !a3f2c19e), message on channel 0)"},
        {"not message on 1 and message on 2",
         "and(not(message on channel 1), message on channel 2)"},
        {"message on 1 or message on 2 or message on 3",
         "or(message on channel 1, or(message on channel 2, message on channel 3))"},
        {"NODE Heron HEARD within 1 h", "node \"Heron\" heard within 1 h"},
        {"node 42 silent for 2h", "node !0000002a silent for 2 h"},
        {"node 42 silent for 2h now",
         "I don't know the condition 'node 42 silent for 2h now" + kUnknownCondition},
        {"node 42 silent for 2x", "2x isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"message contains Hello", "message contains \"Hello\""},
        {"message on channel 7", "message on channel 7"},
        {"message on LongFast", "message on \"LongFast\""},
        {"message on", "expected a channel name or number"},
        {"message on Storm Ops",
         "I don't know the condition 'message on Storm Ops" + kUnknownCondition},
        {"message in 2", "I don't know the condition 'message in 2" + kUnknownCondition},
        {"message contains hello world",
         "I don't know the condition 'message contains hello world" + kUnknownCondition},
        {"message contains \"or\"",
         "I don't know the condition 'message contains" + kUnknownCondition},
        {"battery of !a3f2c19e at 30", "use 'battery of !id below 30' or 'above 30'"},
        {"battery of !a3f2c19e below",
         "I don't know the condition 'battery of !a3f2c19e below" + kUnknownCondition},
        {"battery of !a3f2c19e below x", "x isn't a number"},
        {"time between 8pm and 25:00", "25:00 isn't a time"},
        {"time between noon and 25:00", "noon isn't a time (try 20:00 or 8:30pm)"},
        {"foo or bar", "I don't know the condition 'foo" + kUnknownCondition},
        {"battery of !a3f2c19e below 30 or", "I don't know the condition '" + kUnknownCondition},
        {"", "I don't know the condition '" + kUnknownCondition},
        {"not", "I don't know the condition '" + kUnknownCondition},
    };
    for (const auto& c : cases) EXPECT_EQ(condition(c.line), c.expected) << c.line;

    // Builds a condition with exactly the permitted number of connectives. It has to parse, so the
    // refusal below can come only from the one word added there.
    std::string many = "message on 0";
    for (std::size_t i = 0; i < kMaxConditionConnectives; ++i) many += " or message on 0";
    EXPECT_TRUE(parse_condition(words(many)).ok());
    // One "not" on top of the full set of "or" words tips it over, which shows that the different
    // connectives share one count.
    EXPECT_EQ(parse_condition(words("not " + many)).message(),
              "this condition has more than 64 and, or and not words; split it into several if "
              "lines");
}

// A reference is a number when it reads as one and a name otherwise, so nothing here is an error.
// The first three spellings are one node: hex with "!", bare hex, and decimal, as 2750595486 is
// 0xa3f2c19e. Digits alone are decimal, which is why "node 42" in the trigger table is !0000002a.
TEST(Grammar, NodeAndChannelReferences) {
    EXPECT_EQ(parse_node_ref("!a3f2c19e"), NodeRef(NodeNum{0xa3f2c19e}));
    EXPECT_EQ(parse_node_ref("a3f2c19e"), NodeRef(NodeNum{0xa3f2c19e}));
    EXPECT_EQ(parse_node_ref("2750595486"), NodeRef(NodeNum{0xa3f2c19e}));
    EXPECT_EQ(parse_node_ref("^all"), NodeRef(NodeNum{0xffffffff}));
    // These look close to numbers but stay names: "!zz" isn't hex, "^ALL" differs in case from the
    // one special word, and 99999999999 doesn't fit in 32 bits.
    for (const char* name : {"Heron", "!zz", "^ALL", "99999999999", ""})
        EXPECT_EQ(parse_node_ref(name), NodeRef(NodeName{name})) << name;
}

}  // namespace
}  // namespace vantrel::script
