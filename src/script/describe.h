// Parsed script values as short English texts: a trigger as the sentence the status, the log
// and the dry run show ("when a new node appears", "every day at 20:00"), and its parts.
#pragma once

#include <string>

#include "script/language.h"

namespace vantrel::script {

std::string describe_trigger(const Trigger& trigger);
// "1 day", "2 days", "25 h", "90 min", "61 s".
std::string describe_duration(Duration seconds);
// "08:30".
std::string describe_time_of_day(MinuteOfDay minute);
// "Monday" ... "Sunday".
std::string describe_weekday(Weekday day);
// "!0000002a", or a name in double quotes.
std::string describe_node_ref(const NodeRef& node);
// "channel 2", or a name in double quotes.
std::string describe_channel_ref(const ChannelRef& channel);
// "30%", "12.5%": plain decimal, the fewest digits that read back, no exponent.
std::string describe_battery_level(double level);

// A plain listing of a parsed program, one statement a line with its line number, for the
// developer's script check and the parser's tests.
std::string dump_program(const ScriptProgram& program);
std::string dump_condition(const ScriptCondition& condition);

}  // namespace vantrel::script
