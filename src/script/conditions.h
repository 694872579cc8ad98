// The truth of a parsed condition at the moment an `if` runs. Node conditions need a node
// looked up, which the engine does asynchronously; so evaluation is a small machine that stops
// at each node it needs, is handed the lookup's result, and goes on. It keeps its own stack, so
// a condition of any depth evaluates without the caller's stack growing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/language.h"
#include "script/placeholders.h"

namespace vantrel::script {

struct ConditionClock {
    std::int64_t now_ms = 0;       // milliseconds since the Unix epoch
    MinuteOfDay local_minute = 0;  // local hour * 60 + minute
};
// The clock of an evaluation at that moment, in the computer's time zone.
ConditionClock condition_clock_at(std::chrono::system_clock::time_point when);

class ConditionEvaluation {
  public:
    // The condition and the map must outlive the evaluation.
    ConditionEvaluation(const ScriptCondition& condition, const PlaceholderMap& map,
                        ConditionClock clock);

    // The node to look up before evaluation can go on; none once the value is known.
    const NodeRef* wanted_node() const { return wanted_; }
    // The lookup's result for wanted_node(): the node, or none when it can't be found.
    void supply(std::optional<NodeView> node);
    bool done() const { return wanted_ == nullptr; }
    bool value() const { return value_; }

  private:
    struct Frame {
        const ScriptCondition* condition;
        int stage;
    };
    void run();

    const PlaceholderMap& map_;
    ConditionClock clock_;
    std::vector<Frame> stack_;
    const NodeRef* wanted_ = nullptr;
    std::optional<std::optional<NodeView>> supplied_;
    bool value_ = false;
};

// The parts that read the map.
std::optional<std::string_view> placeholder_value(const PlaceholderMap& map, std::string_view name);
bool message_contains(const PlaceholderMap& map, std::string_view text);
// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_sender_num(std::string_view text);
bool message_from(const PlaceholderMap& map, const NodeRef& who);
bool channel_name_equals(const PlaceholderMap& map, std::string_view name);
bool channel_index_equals(const PlaceholderMap& map, std::uint32_t index);

}  // namespace vantrel::script
