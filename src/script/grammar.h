// What follows `when`, `every`, `at`, `if` and `wait`: triggers, schedules, conditions and the
// value grammars they share (durations, times of day, node and channel references, battery
// levels). Each reads words of one line as the line splitter gives them and answers a value or
// the message of the first fault; the caller adds the line number.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "script/language.h"
#include "util/result.h"

namespace vantrel::script {

using Words = std::span<const std::string>;

// A condition holding more than this many connectives (and, or, not) is refused, which keeps
// building, describing and freeing its tree shallow.
inline constexpr std::size_t kMaxConditionConnectives = 64;

struct ParsedDuration {
    Duration seconds = 0;
    std::size_t used = 0;  // words used from the start
};

// All words of a trigger line, the keyword first.
Result<Trigger> parse_trigger(Words words);
// The words after `if` (or `else if`).
Result<ScriptCondition> parse_condition(Words words);
// A duration from the start of the words; the caller decides what may follow.
Result<ParsedDuration> parse_duration(Words words);
Result<MinuteOfDay> parse_time_of_day(std::string_view word);
// At words[pos]; moves pos past the one or two words used.
Result<ChannelRef> parse_channel_ref(Words words, std::size_t& pos);
// A node number when the word reads as a destination, otherwise the word as a name.
NodeRef parse_node_ref(const std::string& word);
// Trailing "%" signs dropped, then a finite decimal number.
Result<double> parse_battery_level(std::string_view word);

}  // namespace vantrel::script
