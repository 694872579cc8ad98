/*
 * Decides whether a script condition holds, from a clock reading, the placeholder map and nodes
 * that the caller looks up. The constructor starts run(), which stops with wanted_ set when it
 * meets a condition about a node; the caller looks that node up, passes it to supply() and repeats
 * until done(), and only then is value() the answer. Conditions about the message or the time of
 * day are settled at once by map_condition. A missing node or placeholder makes the test that
 * needs it false, except SilentFor, which a missing node satisfies.
 */
#include "script/conditions.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/int_text.h"
#include "util/overload.h"
#include "util/text.h"

namespace vantrel::script {

namespace {

// Exact arithmetic on milliseconds, so no time or period of any size wraps.
__extension__ using Wide = __int128;

// Full Unicode lower-casing (ICU's root locale); fold_case would also fold "ß" to "ss".
std::string lowercase(std::string_view text) {
    std::string out;
    // The root locale keeps the result the same on every computer; under Turkish rules, for
    // example, "I" would become a dotless i and stop matching "i".
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Negative when the node was last heard later than the clock's moment; such a node counts as heard
// within any period of zero or more.
Wide since_ms(const ConditionClock& clock, const NodeView& node) {
    return static_cast<Wide>(clock.now_ms) - static_cast<Wide>(node.last_heard_ms);
}

Wide period_ms(Duration seconds) {
    return static_cast<Wide>(seconds) * 1000;
}

// Tells run() which conditions need a lookup, and points into the condition itself. A new kind of
// node condition must be added here as well as in node_condition, or it would go to map_condition
// and come out false.
const NodeRef* node_of(const ScriptCondition& c) {
    if (const auto* b = std::get_if<Battery>(&c)) return &b->node;
    if (const auto* h = std::get_if<HeardWithin>(&c)) return &h->node;
    if (const auto* s = std::get_if<SilentFor>(&c)) return &s->node;
    return nullptr;
}

bool node_condition(const ScriptCondition& c, const std::optional<NodeView>& node,
                    const ConditionClock& clock) {
    return std::visit(Overload{
                          [&](const Battery& b) {
                              // An unknown node or battery level is neither above nor below. Both
                              // comparisons are strict, so a level of exactly 30 fails "above 30"
                              // and "below 30" alike.
                              if (!node || !node->battery) return false;
                              return b.above ? *node->battery > b.level : *node->battery < b.level;
                          },
                          [&](const HeardWithin& h) {
                              // The limit itself counts as heard: with a period of 60 s, 60000 ms
                              // ago is still heard, and 60001 ms ago is silent.
                              return node && since_ms(clock, *node) <= period_ms(h.period);
                          },
                          [&](const SilentFor& s) {
                              // Never heard (0) is silent for any period, however long.
                              return !node || node->last_heard_ms == 0 ||
                                     since_ms(clock, *node) > period_ms(s.period);
                          },
                          [](const auto&) { return false; },
                      },
                      c);
}

bool map_condition(const ScriptCondition& c, const PlaceholderMap& map,
                   const ConditionClock& clock) {
    return std::visit(Overload{
                          [&](const MessageContains& m) { return message_contains(map, m.text); },
                          [&](const MessageFrom& m) { return message_from(map, m.who); },
                          [&](const MessageOn& m) {
                              if (const auto* i = std::get_if<ChannelIndex>(&m.channel))
                                  return channel_index_equals(map, i->index);
                              return channel_name_equals(map,
                                                         std::get<ChannelName>(m.channel).name);
                          },
                          [&](const TimeBetween& t) {
                              const MinuteOfDay m = clock.local_minute;
                              // The start is included and the end is not. A start after the end
                              // runs over midnight: for 22:00 to 06:00 (1320 to 360), 23:30 is
                              // 1410 >= 1320 and holds, while 06:00 is 360 and does not. Equal
                              // times give an empty span that never holds.
                              if (t.start > t.end) return m >= t.start || m < t.end;
                              return t.start <= m && m < t.end;
                          },
                          [](const auto&) { return false; },
                      },
                      c);
}

}  // namespace

ConditionClock condition_clock_at(std::chrono::system_clock::time_point when) {
    // Both fields come from the same moment, so periods and times of day agree; 20:15 gives 20 *
    // 60 + 15 = 1215.
    const LocalTime local = local_time_at(when);
    return {epoch_ms(when), static_cast<MinuteOfDay>(local.hour * 60 + local.minute)};
}

ConditionEvaluation::ConditionEvaluation(const ScriptCondition& condition,
                                         const PlaceholderMap& map, ConditionClock clock)
    : map_(map), clock_(clock) {
    stack_.push_back({&condition, 0});
    run();
}

void ConditionEvaluation::supply(std::optional<NodeView> node) {
    if (!wanted_) return;
    // The outer optional says that the lookup was answered, the inner one whether it found a node.
    // An empty answer still fills the outer one, so run() goes on and does not ask again.
    supplied_ = std::move(node);
    wanted_ = nullptr;
    run();
}

void ConditionEvaluation::run() {
    while (!stack_.empty()) {
        // Each finished frame leaves its truth in value_, where the frame below finds it. Stage 0
        // means no operand has been evaluated, 1 that the operand or left side is done, 2 that the
        // right side is done.
        Frame& frame = stack_.back();
        const ScriptCondition& c = *frame.condition;
        if (const auto* n = std::get_if<Not>(&c)) {
            if (frame.stage == 0) {
                // The stage is set before the push, because push_back may move the frames and
                // leave the reference dangling.
                frame.stage = 1;
                stack_.push_back({n->operand.get(), 0});
                continue;
            }
            value_ = !value_;
        } else if (std::holds_alternative<And>(c) || std::holds_alternative<Or>(c)) {
            const bool is_and = std::holds_alternative<And>(c);
            const ScriptCondition* left =
                is_and ? std::get<And>(c).left.get() : std::get<Or>(c).left.get();
            const ScriptCondition* right =
                is_and ? std::get<And>(c).right.get() : std::get<Or>(c).right.get();
            if (frame.stage == 0) {
                frame.stage = 1;
                stack_.push_back({left, 0});
                continue;
            }
            // The right side is evaluated only when the left does not decide.
            if (frame.stage == 1 && value_ == is_and) {
                // Comparing value_ with is_and covers both operators: "and" goes on after true,
                // "or" after false. Otherwise value_ already holds the result, and a node on the
                // right side is never asked for.
                frame.stage = 2;
                stack_.push_back({right, 0});
                continue;
            }
        } else if (const NodeRef* node = node_of(c)) {
            if (!supplied_) {
                // The frame stays on the stack, so the run() that supply() starts comes back to
                // this same condition.
                wanted_ = node;
                return;
            }
            value_ = node_condition(c, *supplied_, clock_);
            // An answer serves one condition only; the next one has to ask for its own node, even
            // if it names the same one.
            supplied_.reset();
        } else {
            value_ = map_condition(c, map_, clock_);
        }
        stack_.pop_back();
    }
}

std::optional<std::string_view> placeholder_value(const PlaceholderMap& map,
                                                  std::string_view name) {
    const auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    // The view points into the map's own string, so it must not be used after that entry changes
    // or goes away.
    return std::string_view(it->second);
}

bool message_contains(const PlaceholderMap& map, std::string_view text) {
    const auto value = placeholder_value(map, "text");
    if (!value) return false;
    return lowercase(*value).find(lowercase(text)) != std::string::npos;
}

std::optional<std::uint32_t> parse_sender_num(std::string_view text) {
    // parse_u32 takes the optional "+" and refuses a sign of "-".
    const auto num = parse_u32(text);
    if (!num) return std::nullopt;
    return *num;
}

bool message_from(const PlaceholderMap& map, const NodeRef& who) {
    // The sender's number is required even when who is a name; without a readable one the names
    // are not compared.
    const auto num_text = placeholder_value(map, "sender_num");
    if (!num_text) return false;
    const auto num = parse_sender_num(*num_text);
    if (!num) return false;
    if (const auto* n = std::get_if<NodeNum>(&who)) return n->num == *num;
    const std::string& name = std::get<NodeName>(who).name;
    for (const char* key : {"sender", "sender_short"})
        if (const auto v = placeholder_value(map, key); v && ascii_iequals(*v, name)) return true;
    return false;
}

bool channel_name_equals(const PlaceholderMap& map, std::string_view name) {
    const auto v = placeholder_value(map, "channel");
    return v && ascii_iequals(*v, name);
}

bool channel_index_equals(const PlaceholderMap& map, std::uint32_t index) {
    const auto v = placeholder_value(map, "channel_index");
    // Compares text, so the map has to hold the index as plain decimal: "1" matches 1, "01" does
    // not.
    return v && *v == std::to_string(index);
}

}  // namespace vantrel::script
