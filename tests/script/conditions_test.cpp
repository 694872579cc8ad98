// Conditions evaluated on a fixed clock, fixed node data and a fixed message map.
#include <gtest/gtest.h>

#include <functional>

#include "cli/words.h"
#include "script/conditions.h"
#include "script/grammar.h"

namespace vantrel::script {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;  // milliseconds

ScriptCondition parsed(std::string_view text) {
    const auto words = cli::split_script_words(text);
    auto c = parse_condition(*words);
    EXPECT_TRUE(c.ok()) << text << ": " << c.message();
    return c.ok() ? *c : ScriptCondition(MessageContains{});
}

// Nodes known to the radio, the order a lookup goes through them.
const std::vector<NodeView> kNodes = {
    {1, Json::parse(R"({"user":{"longName":"Heron","shortName":"HRN"}})"), kNow - 30 * 60'000,
     25.0},
    {2, Json::parse(R"({"user":{"longName":"Owl"}})"), 0, std::nullopt},
    {3, Json::parse(R"({"user":{"longName":"Mains"}})"), kNow + 60'000, 101.0},
    {4, Json::parse(R"({"user":{"longName":"Old"}})"), INT64_MIN, 50.0},
};

// Answers from the fixed nodes and records what was asked for, in order, with numbers written in
// decimal. Tests pass it through std::ref, because std::function would otherwise store a copy and
// the record would be lost with it.
struct Lookups {
    std::vector<std::string> asked;
    std::optional<NodeView> operator()(const NodeRef& ref) {
        asked.push_back(std::holds_alternative<NodeNum>(ref)
                            ? std::to_string(std::get<NodeNum>(ref).num)
                            : std::get<NodeName>(ref).name);
        const NodeView* found = find_node(ref, kNodes);
        return found ? std::optional<NodeView>(*found) : std::nullopt;
    }
};

// The whole evaluation with a lookup that answers at once.
bool eval_condition_with(const ScriptCondition& condition, const PlaceholderMap& map,
                         ConditionClock clock,
                         const std::function<std::optional<NodeView>(const NodeRef&)>& lookup) {
    // The evaluation pauses at each node it needs and goes on once it is supplied, with nullopt
    // standing for an unknown node. A null wanted_node() means the value is settled.
    ConditionEvaluation evaluation(condition, map, clock);
    while (const NodeRef* node = evaluation.wanted_node()) evaluation.supply(lookup(*node));
    return evaluation.value();
}

// The sender appears as a name, a short name and a number, so one message can test each way of
// writing a sender; the channel likewise has an index and a name.
const PlaceholderMap kMessage = {{"text", "Please HELP me"}, {"sender", "Heron"},
                                 {"sender_short", "HRN"},    {"sender_num", "1"},
                                 {"channel_index", "0"},     {"channel", "LongFast"}};

TEST(Conditions, OnAFixedClockAndNodes) {
    // Several rows sit on a limit. Heron was heard exactly 30 minutes before kNow, so it counts as
    // heard within 30m and not as silent for 30m, and its battery of 25 is not above 25. Mains was
    // heard a minute in the future, which counts as heard just now. Owl's time of 0 means never
    // heard, so it is silent for however long is asked. Old's INT64_MIN would overflow a plain
    // subtraction from kNow.
    const struct {
        const char* condition;
        // Minutes since midnight. A window includes its start and leaves out its end, and may run
        // past midnight: from 22:00 to 6:00, minutes 1320 and 1439 are inside and 360 is outside.
        // Equal ends give an empty window.
        MinuteOfDay minute;
        bool message;  // the message map, else the empty map of startup lines
        bool expected;
    } cases[] = {
        {"message contains help", 0, false, false},
        {"not message contains help", 0, false, true},
        {"message contains HELP", 0, true, true},
        {"message contains please\\ help", 0, true, true},
        {"message contains ''", 0, true, true},
        {"message contains helpme", 0, true, false},
        {"message from hrn", 0, true, true},
        {"message from heron", 0, true, true},
        {"message from !00000001", 0, true, true},
        {"message from 2", 0, true, false},
        {"message from owl", 0, true, false},
        {"message on 0", 0, true, true},
        {"message on channel 1", 0, true, false},
        {"message on longfast", 0, true, true},
        {"message on 0", 0, false, false},
        {"time between 22:00 and 6:00", 23 * 60 + 59, false, true},
        {"time between 22:00 and 6:00", 5 * 60 + 59, false, true},
        {"time between 22:00 and 6:00", 6 * 60, false, false},
        {"time between 22:00 and 6:00", 22 * 60, false, true},
        {"time between 8:00 and 8:00", 8 * 60, false, false},
        {"time between 8:00 and 17:00", 17 * 60, false, false},
        {"battery of heron below 30", 0, false, true},
        {"battery of heron above 25", 0, false, false},
        {"battery of owl below 30", 0, false, false},
        {"battery of nobody below 30", 0, false, false},
        {"battery of mains above 90", 0, false, true},
        {"node heron heard within 1h", 0, false, true},
        {"node heron heard within 30m", 0, false, true},
        {"node heron heard within 29m", 0, false, false},
        {"node mains heard within 1m", 0, false, true},
        {"node nobody heard within 1h", 0, false, false},
        {"node nobody silent for 2h", 0, false, true},
        {"node owl silent for 99999999999999999999d", 0, false, true},
        {"node mains silent for 1s", 0, false, false},
        {"node old silent for 1s", 0, false, true},
        {"node heron silent for 29m", 0, false, true},
        {"node heron silent for 30m", 0, false, false},
        {"message on 0 and not message from owl or battery of owl below 30", 0, true, true},
    };
    for (const auto& c : cases) {
        Lookups lookups;
        const auto condition = parsed(c.condition);
        const bool got = eval_condition_with(condition, c.message ? kMessage : PlaceholderMap{},
                                             {kNow, c.minute}, std::ref(lookups));
        EXPECT_EQ(got, c.expected) << c.condition << " at minute " << c.minute;
    }
}

// The right side is looked up only when the left leaves the answer open. Owl was never heard, so
// its test is false: "or" must go on to mains, "and" stops at once, and "not" turns that round.
TEST(Conditions, LeftBeforeRightAndOnlyWhenNeeded) {
    const struct {
        const char* condition;
        std::vector<std::string> asked;
    } cases[] = {
        {"node heron heard within 1h or battery of owl below 30", {"heron"}},
        {"node owl heard within 1h or battery of mains above 30", {"owl", "mains"}},
        {"node owl heard within 1h and battery of mains above 30", {"owl"}},
        {"not node owl heard within 1h and battery of mains above 30", {"owl", "mains"}},
    };
    for (const auto& c : cases) {
        Lookups lookups;
        // The value is ignored here; only the order of the lookups counts.
        eval_condition_with(parsed(c.condition), {}, {kNow, 0}, std::ref(lookups));
        EXPECT_EQ(lookups.asked, c.asked) << c.condition;
    }
}

TEST(Conditions, StepsOneLookupAtATime) {
    const auto condition = parsed("battery of heron below 30 and node owl silent for 1h");
    ConditionEvaluation evaluation(condition, {}, {kNow, 0});
    ASSERT_NE(evaluation.wanted_node(), nullptr);
    EXPECT_EQ(*evaluation.wanted_node(), NodeRef(NodeName{"heron"}));
    evaluation.supply(kNodes[0]);
    // Heron's 25 is below 30, so the "and" still depends on its right side and a second node is
    // wanted. Asking again without supplying anything gives the same node.
    ASSERT_NE(evaluation.wanted_node(), nullptr);
    EXPECT_EQ(*evaluation.wanted_node(), NodeRef(NodeName{"owl"}));
    // An unknown node counts as silent, which makes both sides true.
    evaluation.supply(std::nullopt);
    EXPECT_TRUE(evaluation.done());
    EXPECT_TRUE(evaluation.value());
}

// A condition nested far deeper than the parser builds evaluates on the evaluator's own stack.
TEST(Conditions, DeepTreesNeedNoRecursion) {
    // The text contains "x", so the innermost condition is true, and an odd number of negations
    // turns it into false.
    ScriptCondition c = MessageContains{"x"};
    for (int i = 0; i < 200001; ++i) c = Not{std::make_shared<const ScriptCondition>(std::move(c))};
    EXPECT_FALSE(eval_condition_with(c, {{"text", "x"}}, {kNow, 0}, Lookups{}));
    // Freed a level at a time: the parser never builds a tree this deep.
    while (auto* n = std::get_if<Not>(&c)) {
        // This owner keeps the node alive while its content is copied over c. The copy shares the
        // next node, so letting go of this one only lowers a count. Dropping the whole chain at
        // once would nest one destructor call per level and could exhaust the stack.
        const ConditionPtr operand = n->operand;
        c = *operand;
    }
}

TEST(Conditions, ClockReading) {
    // A time before the epoch reads as 0, not as a negative number.
    EXPECT_EQ(
        condition_clock_at(std::chrono::system_clock::time_point{} - std::chrono::hours(1)).now_ms,
        0);
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(kNow);
    EXPECT_EQ(condition_clock_at(at).now_ms, kNow);
    // The local minute depends on the time zone of the machine, so only its range is checked.
    EXPECT_LT(condition_clock_at(at).local_minute, 1440u);
}

TEST(Conditions, MapReaders) {
    // What is tested is whether the text parses, so "0" passes too. The largest accepted value is
    // the 32-bit maximum; one more is refused, as are a lone sign, a space or trailing letters.
    for (const char* yes : {"0", "+42", "4294967295"}) EXPECT_TRUE(parse_sender_num(yes)) << yes;
    for (const char* no : {"", "-1", "4294967296", "12a", " 1", "+"})
        EXPECT_FALSE(parse_sender_num(no)) << no;
    // The index must match as it is normally written: "02" is not taken for 2. The text search
    // below ignores case beyond ASCII as well.
    EXPECT_FALSE(channel_index_equals({{"channel_index", "02"}}, 2));
    EXPECT_TRUE(message_contains({{"text", "GR\u00dcSSE"}}, "gr\u00fc"));
}

}  // namespace
}  // namespace vantrel::script
