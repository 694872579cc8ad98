/*
 * Turns parsed script values into English text in two styles. The describe_ functions build
 * phrases for people: describe_trigger passes an event or a schedule on, and the sentence is put
 * together from the smaller helpers for nodes, channels, durations, times and battery levels. The
 * dump_ functions list a whole program with line numbers, indentation and conditions in bracketed
 * prefix form, using the same helpers. dump_statement and dump_block call each other to follow
 * nested blocks, appending to one string passed down by reference.
 */
#include "script/describe.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "util/float_text.h"
#include "util/overload.h"
#include "util/text.h"

namespace vantrel::script {

namespace {

// Indexed by Weekday: 0 is Monday and 6 is Sunday, so the order of the names is part of their
// meaning.
constexpr std::array<const char*, 7> kWeekdayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};

// Leaves the text as it stands, without escaping quotes inside it; the result is for reading, not
// for parsing back.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string describe_event(const TriggerEvent& event) {
    return std::visit(
        Overload{
            [](const Message& m) {
                // Each filter that is set adds a phrase, in the order channel, sender, text. A
                // direct message with channel index 2 and the text hi reads: when a direct message
                // arrives on channel 2 containing "hi".
                std::string out =
                    m.direct ? "when a direct message arrives" : "when a message arrives";
                if (m.channel) out += " on " + describe_channel_ref(*m.channel);
                if (m.from) out += " from " + describe_node_ref(*m.from);
                if (m.contains) out += " containing " + quoted(*m.contains);
                return out;
            },
            [](const NodeAppears& n) {
                // The explicit std::string gives this return the same type as the fmt::format
                // below, which a lambda with a deduced return type requires.
                if (!n.node) return std::string("when a new node appears");
                return fmt::format("when {} appears", describe_node_ref(*n.node));
            },
            [](const NodeSilent& n) {
                return fmt::format("when {} has been silent for {}", describe_node_ref(n.node),
                                   describe_duration(n.period));
            },
            [](const BatteryBelow& b) {
                return fmt::format("when {}'s battery drops below {}", describe_node_ref(b.node),
                                   describe_battery_level(b.level));
            },
            [](const Connected&) { return std::string("when a radio connects"); },
            [](const Disconnected&) { return std::string("when the radio disconnects"); },
        },
        event);
}

std::string describe_schedule(const Schedule& schedule) {
    return std::visit(
        Overload{
            [](const Interval& i) { return "every " + describe_duration(i.period); },
            [](const Daily& d) { return "every day at " + describe_time_of_day(d.minute); },
            [](const Weekly& w) {
                return fmt::format("every {} at {}", describe_weekday(w.weekday),
                                   describe_time_of_day(w.minute));
            },
        },
        schedule);
}

void dump_block(std::string& out, const std::vector<ScriptStatement>& block, int depth);

void dump_statement(std::string& out, const ScriptStatement& statement, int depth) {
    // Two spaces a level: none at depth 0, four at depth 2.
    const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    std::visit(
        Overload{
            [&](const Command& c) {
                out += fmt::format("{}{}: command", pad, c.line);
                // Brackets round each word keep the word borders visible: a word with a space in
                // it shows as [hello there], two separate words as [hello] [there].
                for (const auto& w : c.words) out += " [" + w + "]";
                out += '\n';
            },
            [&](const Wait& w) {
                out += fmt::format("{}{}: wait {}\n", pad, w.line, describe_duration(w.duration));
            },
            [&](const If& i) {
                out += fmt::format("{}{}: if {}\n", pad, i.line, dump_condition(i.condition));
                dump_block(out, i.then_block, depth + 1);
                // An else block without statements is left out, so it lists the same as an if that
                // has no else. The else line shows no line number.
                if (!i.else_block.empty()) {
                    out += pad + "else\n";
                    dump_block(out, i.else_block, depth + 1);
                }
            },
            [&](const Log& l) { out += fmt::format("{}{}: log [{}]\n", pad, l.line, l.text); },
            [&](const Stop& s) { out += fmt::format("{}{}: stop\n", pad, s.line); },
        },
        statement);
}

void dump_block(std::string& out, const std::vector<ScriptStatement>& block, int depth) {
    for (const auto& s : block) dump_statement(out, s, depth);
}

}  // namespace

std::string describe_duration(Duration seconds) {
    // Picks the largest unit that divides the duration exactly, so nothing is rounded: 90000 s
    // leaves 3600 over whole days but is exactly 25 h, 5400 s is 90 min, and 61 s stays in
    // seconds. The tests must go from the largest unit down, since whole days also divide by 3600
    // and by 60. Zero passes the first test and reads "0 days".
    if (seconds % 86400 == 0) {
        const Duration days = seconds / 86400;
        return fmt::format("{} day{}", days, days == 1 ? "" : "s");
    }
    if (seconds % 3600 == 0) return fmt::format("{} h", seconds / 3600);
    if (seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} s", seconds);
}

std::string describe_time_of_day(MinuteOfDay minute) {
    // For 510 this gives 510 / 60 = 8 and 510 % 60 = 30, padded to 08:30. Nothing is wrapped, so
    // 1440 would read 24:00.
    return fmt::format("{:02}:{:02}", minute / 60, minute % 60);
}

std::string describe_weekday(Weekday day) {
    // The bound check keeps a value of 7 or more from reading past the array.
    return day < kWeekdayNames.size() ? kWeekdayNames[day] : "?";
}

std::string describe_node_ref(const NodeRef& node) {
    // Names are quoted and numbers are not, so a name that looks like a node id can still be told
    // from a real one.
    return std::visit(Overload{[](const NodeNum& n) { return node_id_text(n.num); },
                               [](const NodeName& n) { return quoted(n.name); }},
                      node);
}

std::string describe_channel_ref(const ChannelRef& channel) {
    return std::visit(
        Overload{[](const ChannelIndex& c) { return fmt::format("channel {}", c.index); },
                 [](const ChannelName& c) { return quoted(c.name); }},
        channel);
}

std::string describe_battery_level(double level) {
    // The parser refuses non-finite levels; should one come from elsewhere it reads as such.
    if (std::isnan(level)) return "NaN%";
    // Infinity of either sign passes isinf, so the sign is tested separately. After this line only
    // finite numbers reach shortest_digits.
    if (std::isinf(level)) return level < 0 ? "-infinity%" : "infinity%";
    constexpr FloatLayout kPlain{-400, 400, false, false};
    return layout_digits(shortest_digits(level), kPlain) + "%";
}

std::string describe_trigger(const Trigger& trigger) {
    return std::visit(Overload{[](const TriggerEvent& e) { return describe_event(e); },
                               [](const Schedule& s) { return describe_schedule(s); }},
                      trigger);
}

std::string dump_condition(const ScriptCondition& condition) {
    // Prefix form makes the grouping explicit: "and(not(a), b)" cannot be confused with
    // "not(and(a, b))". Each operator recurses into its operands, whose pointers must not be null.
    return std::visit(
        Overload{
            [](const Battery& b) {
                return fmt::format("battery of {} {} {}", describe_node_ref(b.node),
                                   b.above ? "above" : "below", describe_battery_level(b.level));
            },
            [](const HeardWithin& h) {
                return fmt::format("node {} heard within {}", describe_node_ref(h.node),
                                   describe_duration(h.period));
            },
            [](const SilentFor& s) {
                return fmt::format("node {} silent for {}", describe_node_ref(s.node),
                                   describe_duration(s.period));
            },
            [](const MessageContains& m) { return "message contains " + quoted(m.text); },
            [](const MessageFrom& m) { return "message from " + describe_node_ref(m.who); },
            [](const MessageOn& m) { return "message on " + describe_channel_ref(m.channel); },
            [](const TimeBetween& t) {
                return fmt::format("time between {} and {}", describe_time_of_day(t.start),
                                   describe_time_of_day(t.end));
            },
            [](const Not& n) { return "not(" + dump_condition(*n.operand) + ")"; },
            [](const And& a) {
                return "and(" + dump_condition(*a.left) + ", " + dump_condition(*a.right) + ")";
            },
            [](const Or& o) {
                return "or(" + dump_condition(*o.left) + ", " + dump_condition(*o.right) + ")";
            },
        },
        condition);
}

std::string dump_program(const ScriptProgram& program) {
    std::string out;
    // Startup statements come first, at depth 0 and with no header. Each trigger then gets a
    // header line with its line number and sentence, and its body one level deeper. An empty
    // program gives an empty string.
    dump_block(out, program.startup, 0);
    for (const auto& block : program.triggers) {
        out += fmt::format("{}: {}\n", block.line, describe_trigger(block.trigger));
        dump_block(out, block.body, 1);
    }
    return out;
}

}  // namespace vantrel::script
