/*
 * Turns the words of a script line into triggers and conditions. parse_trigger sends "at" and
 * "every" to the schedule rules and other words to the event rules, while parse_condition caps the
 * number of connectives and lets condition_part split the words recursively into a tree. Both use
 * the same small parsers for durations, clock times, channels, nodes and battery levels, so a
 * phrase reads the same in an event and in a condition. Keywords are compared without regard to
 * case, while names and searched texts keep theirs. Nothing here keeps state between calls, and a
 * refusal comes back as a sentence that can be shown to the script's author.
 */
#include "script/grammar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "cli/node_ref.h"
#include "util/decimal_text.h"
#include "util/int_text.h"
#include "util/text.h"

namespace vantrel::script {

namespace {

constexpr Duration kMaxDuration = std::numeric_limits<Duration>::max();

// Durations of any size saturate rather than wrap.
Duration add_saturating(Duration a, Duration b) {
    // Compares against the room that is left instead of adding first, since the sum itself could
    // overflow.
    return a > kMaxDuration - b ? kMaxDuration : a + b;
}
Duration mul_saturating(Duration a, Duration b) {
    // The division asks whether the product fits before it is formed; the test of b keeps it from
    // dividing by zero.
    return b != 0 && a > kMaxDuration / b ? kMaxDuration : a * b;
}

bool is(const std::string& word, std::string_view keyword) {
    return ascii_iequals(word, keyword);
}

std::string join(Words words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back(' ');
        out += words[i];
    }
    return out;
}

// Takes off every repeat of the character at the end, not just one. The result is a view into the
// caller's text, which must outlive it.
std::string_view strip_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// Seconds per unit for a unit word (already lower-cased), or none.
std::optional<Duration> unit_seconds(std::string_view word) {
    // A bare "s" has to be tested before the plural is stripped, which would leave an empty word
    // that matches no unit. "hours" becomes "hour" and gives 3600.
    if (word == "s") return 1;
    word = strip_trailing(word, 's');
    if (word == "sec" || word == "second") return 1;
    if (word == "m" || word == "min" || word == "minute") return 60;
    if (word == "h" || word == "hr" || word == "hour") return 3600;
    if (word == "d" || word == "day") return 86400;
    return std::nullopt;
}

bool starts_with_digit(std::string_view word) {
    return !word.empty() && word.front() >= '0' && word.front() <= '9';
}

// "1h30m": digits, each run closed by d, h, m or s.
std::optional<Duration> compact_duration(std::string_view word) {
    // For "1h30m", the 1 is closed by h and adds 3600, then 30 is closed by m and adds 1800, 5400
    // in all. `digits` holds the number being read and `pending` says that it still lacks its
    // unit.
    Duration total = 0;
    Duration digits = 0;
    bool pending = false;
    for (const char c : word) {
        if (c >= '0' && c <= '9') {
            digits = add_saturating(mul_saturating(digits, 10), static_cast<Duration>(c - '0'));
            pending = true;
            continue;
        }
        const Duration unit = c == 'd' ? 86400 : c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
        // A character that is neither a digit nor one of the four units makes the whole word no
        // duration. The word must already be in lower case.
        if (unit == 0) return std::nullopt;
        total = add_saturating(total, mul_saturating(digits, unit));
        digits = 0;
        pending = false;
    }
    // Digits left without a unit, as in "1h30", are refused rather than guessed at.
    if (pending) return std::nullopt;
    return total;
}

// The position in this table is cast to Weekday, so the order must stay that of the enum.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

std::optional<Weekday> weekday_of(const std::string& word) {
    const std::string lower = ascii_lowercase(word);
    // Accepts the plural, so "Mondays" reads as "monday". `name` points into `lower`, which has to
    // stay alive through the loop.
    const std::string_view name = strip_trailing(lower, 's');
    for (std::size_t i = 0; i < kWeekdays.size(); ++i)
        if (name == kWeekdays[i]) return static_cast<Weekday>(i);
    return std::nullopt;
}

// Quotes the words as the caller passes them. parse_event has already dropped the leading word and
// any article, so those don't appear in the message.
Error unknown_event(Words event_words) {
    return fail(fmt::format(
        "I don't know the event '{}'. Try: message on \"Channel\" contains \"text\", direct "
        "message, node !id appears, node !id silent for 2h, battery of !id below 30, connected, "
        "disconnected",
        one_line(join(event_words))));
}

Error unknown_condition(Words words) {
    return fail(fmt::format(
        "I don't know the condition '{}'. Try: battery of !id below 30, node !id heard within "
        "1h, node !id silent for 2h, message contains \"text\", time between 22:00 and 6:00",
        one_line(join(words))));
}

// Expects at least one word, "at" or "every", which parse_trigger has checked. "at" takes exactly
// one time; "every" takes a day with a time, or an interval.
Result<Trigger> parse_schedule(Words words) {
    if (is(words[0], "at")) {
        if (words.size() != 2) return fail("use 'at 20:00'");
        return Trigger(Schedule(Daily{VANTREL_TRY_VALUE(parse_time_of_day(words[1]))}));
    }
    const Words rest = words.subspan(1);
    // The "at" in the middle tells "every monday at 7:00" from an interval of three words such as
    // "every 1 h 30m", which goes on to parse_duration.
    if (rest.size() == 3 && is(rest[1], "at")) {
        const MinuteOfDay minute = VANTREL_TRY_VALUE(parse_time_of_day(rest[2]));
        if (is(rest[0], "day")) return Trigger(Schedule(Daily{minute}));
        if (const auto day = weekday_of(rest[0])) return Trigger(Schedule(Weekly{*day, minute}));
        return fail(
            fmt::format("{} isn't a day (try day, monday \u2026 sunday)", one_line(rest[0])));
    }
    const ParsedDuration period = VANTREL_TRY_VALUE(parse_duration(rest));
    // parse_duration stops at the first word it can't use, so the rest has to be checked here:
    // "every 10m please" uses one word and the message names "please".
    if (period.used < rest.size())
        return fail(fmt::format("didn't expect '{}' after the interval",
                                one_line(join(rest.subspan(period.used)))));
    if (period.seconds < 60) return fail("schedules can't run more often than once a minute");
    return Trigger(Schedule(Interval{period.seconds}));
}

// Reads filters from word `i` to the end, in any order; a filter given twice keeps the last value.
// With no filters at all the message trigger is left without conditions on channel, sender or
// text.
Result<Trigger> parse_message_filters(Words ev, std::size_t i, bool direct) {
    Message m;
    m.direct = direct;
    while (i < ev.size()) {
        const std::string filter = ascii_lowercase(ev[i]);
        if (filter == "on" || filter == "in") {
            // parse_channel_ref moves `pos` past one word or two. In "message on channel 2 from
            // !0000002a", `i` goes from 1 to 4, where "from" stands.
            std::size_t pos = i + 1;
            m.channel = VANTREL_TRY_VALUE(parse_channel_ref(ev, pos));
            i = pos;
        } else if (filter == "from") {
            if (i + 1 >= ev.size()) return fail("expected who it's from after 'from'");
            m.from = parse_node_ref(ev[i + 1]);
            i += 2;
        } else if (filter == "contains" || filter == "containing") {
            if (i + 1 >= ev.size()) return fail("expected the text to look for after 'contains'");
            // Taken from the original word, not from the lower-cased `filter`, so the text keeps
            // its case.
            m.contains = ev[i + 1];
            i += 2;
        } else {
            return fail(fmt::format("didn't expect '{}' here (use on, from or contains)",
                                    one_line(filter)));
        }
    }
    return Trigger(TriggerEvent(std::move(m)));
}

Result<Trigger> parse_event(Words words) {
    Words ev = words.subspan(1);
    // An article is skipped, so "a message" and "message" read the same. The word before it was
    // dropped without a look, since parse_trigger has already ruled out the schedule words.
    if (!ev.empty() && (is(ev[0], "a") || is(ev[0], "an"))) ev = ev.subspan(1);
    if (ev.empty()) return unknown_event(ev);
    const std::string first = ascii_lowercase(ev[0]);
    const auto event = [](auto value) { return Trigger(TriggerEvent(std::move(value))); };
    if (first == "new" || first == "any") {
        // NodeAppears without a node stands for any node; the form with a node is handled below.
        if (ev.size() >= 2 && is(ev[1], "node") && (ev.size() == 2 || is(ev[2], "appears")))
            return event(NodeAppears{});
        return unknown_event(ev);
    }
    if (first == "node") {
        // Guarantees that ev[2] exists for the tests that follow.
        if (ev.size() < 3) return unknown_event(ev);
        NodeRef node = parse_node_ref(ev[1]);
        if (is(ev[2], "appears") && ev.size() == 3) return event(NodeAppears{std::move(node)});
        if (ev.size() >= 4 && is(ev[2], "silent") && is(ev[3], "for")) {
            const Words rest = ev.subspan(4);
            const ParsedDuration period = VANTREL_TRY_VALUE(parse_duration(rest));
            // Words left over after the duration fall through to the unknown event. When no
            // duration follows "for" at all, parse_duration's own message is returned instead.
            if (period.used == rest.size())
                return event(NodeSilent{std::move(node), period.seconds});
        }
        return unknown_event(ev);
    }
    if (first == "battery") {
        // The event knows "below" alone; "above" is accepted in conditions but not here.
        if (ev.size() == 5 && is(ev[1], "of") && is(ev[3], "below")) {
            const double level = VANTREL_TRY_VALUE(parse_battery_level(ev[4]));
            return event(BatteryBelow{parse_node_ref(ev[2]), level});
        }
        return unknown_event(ev);
    }
    if (first == "connected" && ev.size() == 1) return event(Connected{});
    if (first == "disconnected" && ev.size() == 1) return event(Disconnected{});
    if (first == "message" || first == "messages") return parse_message_filters(ev, 1, false);
    if (first == "direct") {
        if (ev.size() >= 2 && (is(ev[1], "message") || is(ev[1], "messages")))
            return parse_message_filters(ev, 2, true);
        return fail("expected 'direct message'");
    }
    return unknown_event(ev);
}

ConditionPtr boxed(ScriptCondition c) {
    return std::make_shared<const ScriptCondition>(std::move(c));
}

// Recursion is bounded: the caller has capped the number of connectives.
Result<ScriptCondition> condition_part(Words words) {
    if (words.empty()) return unknown_condition(words);
    // "or" is looked for before "and", so it binds more loosely: "a and b or c" becomes Or(And(a,
    // b), c). Splitting at the first one nests to the right, so "a or b or c" becomes Or(a, Or(b,
    // c)).
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!is(words[i], "or")) continue;
        // A connective at either end leaves one side empty, and the recursive call refuses that as
        // an unknown condition.
        ScriptCondition left = VANTREL_TRY_VALUE(condition_part(words.first(i)));
        ScriptCondition right = VANTREL_TRY_VALUE(condition_part(words.subspan(i + 1)));
        return ScriptCondition(Or{boxed(std::move(left)), boxed(std::move(right))});
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The "and" of "time between 22:00 and 6:00" belongs to the time condition.
        if (!is(words[i], "and") || (i >= 2 && is(words[i - 2], "between"))) continue;
        ScriptCondition left = VANTREL_TRY_VALUE(condition_part(words.first(i)));
        ScriptCondition right = VANTREL_TRY_VALUE(condition_part(words.subspan(i + 1)));
        return ScriptCondition(And{boxed(std::move(left)), boxed(std::move(right))});
    }
    const std::string first = ascii_lowercase(words[0]);
    // Reached once no "or" or "and" is left to split at, so "not" covers a single condition: "not
    // a and b" becomes And(Not(a), b).
    if (first == "not") {
        ScriptCondition operand = VANTREL_TRY_VALUE(condition_part(words.subspan(1)));
        return ScriptCondition(Not{boxed(std::move(operand))});
    }
    if (first == "battery" && words.size() == 5 && is(words[1], "of")) {
        const bool below = is(words[3], "below");
        if (!below && !is(words[3], "above"))
            return fail("use 'battery of !id below 30' or 'above 30'");
        const double level = VANTREL_TRY_VALUE(parse_battery_level(words[4]));
        // The flag in the middle is true for "above" and false for "below".
        return ScriptCondition(Battery{parse_node_ref(words[2]), !below, level});
    }
    if (first == "node" && words.size() >= 4) {
        // Both phrases share the rest of the parsing: the duration starts at word 4 and has to use
        // all the remaining words, else the condition is unknown.
        const bool heard = is(words[2], "heard") && is(words[3], "within");
        const bool silent = is(words[2], "silent") && is(words[3], "for");
        if (heard || silent) {
            const Words rest = words.subspan(4);
            const ParsedDuration period = VANTREL_TRY_VALUE(parse_duration(rest));
            if (period.used == rest.size()) {
                if (heard)
                    return ScriptCondition(HeardWithin{parse_node_ref(words[1]), period.seconds});
                return ScriptCondition(SilentFor{parse_node_ref(words[1]), period.seconds});
            }
        }
        return unknown_condition(words);
    }
    if (first == "message" && words.size() >= 2) {
        if (is(words[1], "contains") && words.size() == 3)
            return ScriptCondition(MessageContains{words[2]});
        if (is(words[1], "from") && words.size() == 3)
            return ScriptCondition(MessageFrom{parse_node_ref(words[2])});
        if (is(words[1], "on")) {
            std::size_t pos = 2;
            ChannelRef channel = VANTREL_TRY_VALUE(parse_channel_ref(words, pos));
            // The channel has to take up the rest of the words: in "message on channel 2", `pos`
            // ends at 4, the number of words.
            if (pos == words.size()) return ScriptCondition(MessageOn{std::move(channel)});
        }
        return unknown_condition(words);
    }
    if (first == "time" && words.size() == 5 && is(words[1], "between") && is(words[3], "and")) {
        const MinuteOfDay start = VANTREL_TRY_VALUE(parse_time_of_day(words[2]));
        const MinuteOfDay end = VANTREL_TRY_VALUE(parse_time_of_day(words[4]));
        // The two times are kept in the order given, without comparing them, so a span past
        // midnight such as 22:00 to 6:00 arrives as 1320 and 360.
        return ScriptCondition(TimeBetween{start, end});
    }
    return unknown_condition(words);
}

}  // namespace

// Adds up duration words from the front and reports how many it used, leaving it to the caller to
// judge the rest. "2 hours 30m please" gives 7200 + 1800 = 9000 seconds with 3 words used.
Result<ParsedDuration> parse_duration(Words words) {
    Duration total = 0;
    std::size_t used = 0;
    while (used < words.size()) {
        const std::string word = ascii_lowercase(words[used]);
        if (word.empty()) break;
        if (const auto count = parse_u64(word); count.ok()) {
            // A plain number counts only together with a unit word after it. Otherwise it is left
            // unused, and as the first word it leads to the "expected a duration" message.
            if (used + 1 >= words.size()) break;
            const auto unit = unit_seconds(ascii_lowercase(words[used + 1]));
            if (!unit) break;
            total = add_saturating(total, mul_saturating(*count, *unit));
            used += 2;
            continue;
        }
        // A word that doesn't start with a digit ends the duration quietly, while one that does
        // but can't be read, such as "5x", is a fault of its own.
        if (!starts_with_digit(word)) break;
        const auto compact = compact_duration(word);
        if (!compact)
            return fail(
                fmt::format("{} isn't a duration (try 30s, 10m, 2h or 1d)", one_line(word)));
        total = add_saturating(total, *compact);
        ++used;
    }
    if (used == 0) return fail("expected a duration like 30s, 10m, 2h or 1d");
    if (total == 0) return fail("a duration must be more than zero");
    return ParsedDuration{total, used};
}

// Gives minutes since midnight, 0 to 1439. "8:30pm" becomes hour 20 and 20 * 60 + 30 = 1230; a
// bare "8" has no colon, takes minute 0 and gives 480.
Result<MinuteOfDay> parse_time_of_day(std::string_view word) {
    const std::string lower = ascii_lowercase(word);
    std::string_view rest = lower;
    const bool pm = rest.ends_with("pm");
    const bool am = rest.ends_with("am");
    if (pm || am) rest.remove_suffix(2);
    const std::size_t colon = rest.find(':');
    const auto hour = parse_u32(rest.substr(0, colon));
    const auto minute = colon == std::string_view::npos ? Result<std::uint32_t>(0u)
                                                        : parse_u32(rest.substr(colon + 1));
    if (!hour || !minute)
        return fail(fmt::format("{} isn't a time (try 20:00 or 8:30pm)", one_line(lower)));
    std::uint32_t h = *hour;
    if (am || pm) {
        if (h < 1 || h > 12) return fail(fmt::format("{} isn't a time", one_line(lower)));
        // Twelve is the odd hour of the 12-hour clock: "12am" is 0 and "12pm" stays 12, while the
        // other pm hours gain 12.
        if (am && h == 12) h = 0;
        if (pm && h != 12) h += 12;
    }
    // The hour is tested after the conversion, so one test serves both clocks; "24:00" is refused.
    if (*minute > 59 || h > 23) return fail(fmt::format("{} isn't a time", one_line(lower)));
    return h * 60 + *minute;
}

// On success `pos` stands after the last word read, which lets callers go on from there or check
// that nothing is left.
Result<ChannelRef> parse_channel_ref(Words words, std::size_t& pos) {
    if (pos >= words.size()) return fail("expected a channel name or number");
    if (is(words[pos], "channel")) {
        if (pos + 1 >= words.size()) return fail("expected a channel number");
        const auto index = parse_u32(words[pos + 1]);
        if (!index) return fail(fmt::format("{} isn't a channel number", one_line(words[pos + 1])));
        pos += 2;
        return ChannelRef(ChannelIndex{*index});
    }
    const std::string& word = words[pos++];
    // A number is taken as an index even without the word "channel", so a channel whose name is a
    // number can't be given by name here.
    if (const auto index = parse_u32(word)) return ChannelRef(ChannelIndex{*index});
    return ChannelRef(ChannelName{word});
}

// Has no failing case: a word that cli::parse_destination doesn't accept is kept as a node name,
// with its case.
NodeRef parse_node_ref(const std::string& word) {
    if (const auto num = cli::parse_destination(word)) return NodeNum{*num};
    return NodeName{word};
}

Result<double> parse_battery_level(std::string_view word) {
    // A percent sign is optional, so "30%" and "30" both give 30. Messages quote the word as it
    // was written.
    std::string_view number = strip_trailing(word, '%');
    const auto refused = [&] { return fail(fmt::format("{} isn't a number", one_line(word))); };
    if (!is_decimal_number(number)) return refused();
    // std::from_chars doesn't accept a leading plus sign, so it is taken off first.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Infinities, not-a-number and values beyond a double are no battery level.
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
        return refused();
    return value;
}

// Without any words it answers with the unknown event and its list of examples, and so protects
// words[0] below.
Result<Trigger> parse_trigger(Words words) {
    if (words.empty()) return unknown_event(words);
    if (is(words[0], "at") || is(words[0], "every")) return parse_schedule(words);
    return parse_event(words);
}

Result<ScriptCondition> parse_condition(Words words) {
    // Counts "and" even inside "time between", so the number is an upper bound on the splits
    // condition_part can make, and with it on how deep the recursion goes.
    std::size_t connectives = 0;
    for (const auto& w : words)
        if (is(w, "or") || is(w, "and") || is(w, "not")) ++connectives;
    if (connectives > kMaxConditionConnectives)
        return fail(
            fmt::format("this condition has more than {} and, or and not words; split it "
                        "into several if lines",
                        kMaxConditionConnectives));
    return condition_part(words);
}

}  // namespace vantrel::script
