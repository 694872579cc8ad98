// The script language as values: the parsed program with its statements, the triggers and
// schedules of its blocks, the conditions of its `if` lines, and the references to nodes and
// channels they hold. Plain structs and variants; a parsed program is never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::script {

// Whole seconds, more than zero. Sums and products saturate at the largest value.
using Duration = std::uint64_t;
// A duration as the clock takes it: capped at a hundred years, so adding it to a time point of
// the runtime's clock cannot overflow, whatever the script says.
inline constexpr Duration kLongestClockSeconds = Duration{100} * 366 * 86400;
inline std::chrono::seconds clock_seconds(Duration d) {
    return std::chrono::seconds(
        static_cast<std::int64_t>(d < kLongestClockSeconds ? d : kLongestClockSeconds));
}
// hour * 60 + minute, 0 to 1439.
using MinuteOfDay = std::uint32_t;
// Monday = 0 ... Sunday = 6.
using Weekday = std::uint32_t;
// 1-based number of a line of the source text.
using LineNo = std::uint32_t;

struct NodeNum {
    std::uint32_t num = 0;
    friend bool operator==(const NodeNum&, const NodeNum&) = default;
};
struct NodeName {
    std::string name;  // as written
    friend bool operator==(const NodeName&, const NodeName&) = default;
};
using NodeRef = std::variant<NodeNum, NodeName>;

struct ChannelIndex {
    std::uint32_t index = 0;
    friend bool operator==(const ChannelIndex&, const ChannelIndex&) = default;
};
struct ChannelName {
    std::string name;  // as written
    friend bool operator==(const ChannelName&, const ChannelName&) = default;
};
using ChannelRef = std::variant<ChannelIndex, ChannelName>;

// --- triggers: an event after `when`, a schedule after `every` or `at` ---

struct Message {
    bool direct = false;
    std::optional<ChannelRef> channel;
    std::optional<NodeRef> from;
    std::optional<std::string> contains;
};
struct NodeAppears {
    std::optional<NodeRef> node;  // none: any new node
};
struct NodeSilent {
    NodeRef node;
    Duration period = 0;
};
struct BatteryBelow {
    NodeRef node;
    double level = 0;
};
struct Connected {};
struct Disconnected {};
using TriggerEvent =
    std::variant<Message, NodeAppears, NodeSilent, BatteryBelow, Connected, Disconnected>;

struct Interval {
    Duration period = 0;  // 60 or more
};
struct Daily {
    MinuteOfDay minute = 0;
};
struct Weekly {
    Weekday weekday = 0;
    MinuteOfDay minute = 0;
};
using Schedule = std::variant<Interval, Daily, Weekly>;

using Trigger = std::variant<TriggerEvent, Schedule>;

// --- conditions ---

struct ScriptCondition;
// Operands are shared and immutable, so conditions copy cheaply.
using ConditionPtr = std::shared_ptr<const ScriptCondition>;

struct Battery {
    NodeRef node;
    bool above = false;  // false: below
    double level = 0;
};
struct HeardWithin {
    NodeRef node;
    Duration period = 0;
};
struct SilentFor {
    NodeRef node;
    Duration period = 0;
};
struct MessageContains {
    std::string text;
};
struct MessageFrom {
    NodeRef who;
};
struct MessageOn {
    ChannelRef channel;
};
struct TimeBetween {
    MinuteOfDay start = 0;
    MinuteOfDay end = 0;
};
struct Not {
    ConditionPtr operand;
};
struct And {
    ConditionPtr left;
    ConditionPtr right;
};
struct Or {
    ConditionPtr left;
    ConditionPtr right;
};

struct ScriptCondition : std::variant<Battery, HeardWithin, SilentFor, MessageContains, MessageFrom,
                                      MessageOn, TimeBetween, Not, And, Or> {
    using variant::variant;
};

// --- statements and the program ---

struct ScriptStatement;

struct Command {
    std::vector<std::string> words;  // all of the line's words, the leading command word too
    LineNo line = 0;
};
struct Wait {
    Duration duration = 0;
    LineNo line = 0;
};
struct If {
    ScriptCondition condition;
    std::vector<ScriptStatement> then_block;  // never empty
    std::vector<ScriptStatement> else_block;  // an `else if` gives exactly one If here
    LineNo line = 0;
};
struct Log {
    std::string text;
    LineNo line = 0;
};
struct Stop {
    LineNo line = 0;
};

struct ScriptStatement : std::variant<Command, Wait, If, Log, Stop> {
    using variant::variant;
    ScriptStatement() = default;
    ScriptStatement(const ScriptStatement&) = default;
    ScriptStatement(ScriptStatement&&) = default;
    ScriptStatement& operator=(const ScriptStatement&) = default;
    ScriptStatement& operator=(ScriptStatement&&) = default;
    // Takes an `else if` chain apart arm by arm: a chain of any length is no deeper recursion.
    ~ScriptStatement();
};

struct TriggerBlock {
    Trigger trigger;
    std::vector<ScriptStatement> body;  // never empty
    LineNo line = 0;                    // the header line
};

struct ScriptProgram {
    std::vector<ScriptStatement> startup;  // every top-level statement, in source order
    std::vector<TriggerBlock> triggers;
};

}  // namespace vantrel::script
