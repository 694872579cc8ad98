// Placeholders in texts and command lines, the maps of node and message runs, node matching.
#include <gtest/gtest.h>

#include "script/placeholders.h"

namespace vantrel::script {
namespace {

// Checks how {name} slots in texts and command words are filled, and how a node is matched by name
// or number. Node or message JSON first becomes a map of strings; expansion then puts those
// strings into a text, with the local time passed in supplying {time} and {date}. Expansion for
// command words can also refuse, so its result is either a value or a message. The tests share
// only this constant, so their order doesn't matter.
const LocalTime kMorning{2026, 3, 5, 8, 3};

TEST(Placeholders, ExpandsNamesThenTimeAndDate) {
    const PlaceholderMap node =
        node_placeholders(Json::parse(R"({"deviceMetrics":{"batteryLevel":55}})"), 0x2a);
    // The node has no user, so {node} falls back to its id, 0x2a written as eight hex digits.
    // Names are case-sensitive, and an unknown one such as {nope} or {Battery} stays in the text
    // as written. Hour 8 and minute 3 come out padded, as 08:03.
    EXPECT_EQ(expand_placeholders("{battery}% at {time} on {date} by {node} {nope} {Battery}", node,
                                  kMorning),
              "55% at 08:03 on 2026-03-05 by !0000002a {nope} {Battery}");
    // The value itself holds {time}. Because names are replaced before the time, that inner slot
    // is expanded too, once for each {text}.
    const PlaceholderMap message{{"text", "now {time}"}};
    EXPECT_EQ(expand_placeholders("got: {text}{text}", message, kMorning),
              "got: now 08:03now 08:03");
}

TEST(Placeholders, MeshValuesNeverBecomeOptions) {
    // A word is refused when its expansion starts with a dash that the word itself didn't start
    // with, unless the result reads as a number, as -12.5, -inf and -1e5 do. So "-{text}" may grow
    // to "--x", and "a{text}" is harmless because the dash is no longer first.
    const struct {
        const char* word;
        const char* text;
        const char* expected;  // the word, or the refusal
    } cases[] = {
        {"{text}", "--reboot",
         "refused: a value from the mesh (--reboot) would have become an option"},
        {"{text}", "-", "refused: a value from the mesh (-) would have become an option"},
        {"{text}{text}", "-x", "refused: a value from the mesh (-x-x) would have become an option"},
        {"{text}", "-12.5", "-12.5"},
        {"{text}", "-inf", "-inf"},
        {"{text}", "-1e5", "-1e5"},
        {"a{text}", "--reboot", "a--reboot"},
        {"--dest={text}", "--reboot", "--dest=--reboot"},
        {"-{text}", "-x", "--x"},
        {"{text}", "", ""},
        {"{text}", "two words", "two words"},
        {"--sendtext", "-x", "--sendtext"},
        {"{other}", "-x", "{other}"},
    };
    for (const auto& c : cases) {
        const auto got = expand_cli_word(c.word, {{"text", c.text}}, kMorning);
        EXPECT_EQ(got ? *got : got.message(), c.expected) << c.word << " / " << c.text;
    }
    // A value with a space stays one argument: words are expanded one by one and the result is not
    // split again.
    const auto line =
        expand_cli_words({"meshtastic", "--sendtext", "{text}"}, {{"text", "a b"}}, kMorning);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, (std::vector<std::string>{"meshtastic", "--sendtext", "a b"}));
    // One refused word fails the whole line, so no partly expanded command comes back.
    EXPECT_EQ(expand_cli_words({"meshtastic", "--dest", "{text}", "--sendtext", "{text}"},
                               {{"text", "--factory-reset"}}, kMorning)
                  .message(),
              "refused: a value from the mesh (--factory-reset) would have become an option");
}

TEST(Placeholders, NodeMaps) {
    // A missing or wrongly typed long name gives the node id, but an empty string counts as a name
    // and stays empty. A battery level that isn't a number leaves the key out of the map
    // altogether; 101 reads as "powered" and 87.2 loses its fraction.
    const struct {
        const char* json;
        PlaceholderMap expected;
    } cases[] = {
        {"null", {{"node", "!0000002a"}, {"node_id", "!0000002a"}}},
        {R"({"user":{"longName":""},"deviceMetrics":{"batteryLevel":101}})",
         {{"node", ""}, {"node_id", "!0000002a"}, {"battery", "powered"}}},
        {R"({"user":{"longName":"Heron"},"deviceMetrics":{"batteryLevel":87.2}})",
         {{"node", "Heron"}, {"node_id", "!0000002a"}, {"battery", "87"}}},
        {R"({"user":["longName"],"deviceMetrics":[87]})",
         {{"node", "!0000002a"}, {"node_id", "!0000002a"}}},
        {R"({"user":{"longName":5},"deviceMetrics":{"batteryLevel":"87"}})",
         {{"node", "!0000002a"}, {"node_id", "!0000002a"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_placeholders(Json::parse(c.json), 0x2a), c.expected) << c.json;
}

TEST(Placeholders, MessageMaps) {
    const Json data = Json::parse(R"({"fromNode":2750595486,"channel":2,"text":"hi"})");
    const Json sender = Json::parse(R"({"user":{"longName":"Heron","shortName":"HRN"}})");
    // 2750595486 is 0xa3f2c19e, which gives the id text. The channel name comes from the third
    // argument, while the message supplies only the index.
    EXPECT_EQ(message_placeholders(data, sender, "Storm"),
              (PlaceholderMap{{"node", "Heron"},
                              {"node_id", "!a3f2c19e"},
                              {"sender", "Heron"},
                              {"sender_id", "!a3f2c19e"},
                              {"sender_num", "2750595486"},
                              {"sender_short", "HRN"},
                              {"text", "hi"},
                              {"channel_index", "2"},
                              {"channel", "Storm"}}));
    // A sender the radio never heard of; odd values read as 0 and empty text.
    const Json odd = Json::parse(R"({"fromNode":-4,"channel":"2","text":7})");
    EXPECT_EQ(message_placeholders(odd, Json(), "LongFast"),
              (PlaceholderMap{{"node", "!00000000"},
                              {"node_id", "!00000000"},
                              {"sender", "!00000000"},
                              {"sender_id", "!00000000"},
                              {"sender_num", "0"},
                              {"sender_short", ""},
                              {"text", ""},
                              {"channel_index", "0"},
                              {"channel", "LongFast"}}));
    // 4294967338 is 2^32 + 42, and only the low 32 bits are kept. A negative number isn't wrapped
    // this way: -4 above reads as 0.
    EXPECT_EQ(message_sender(Json::parse(R"({"fromNode":4294967338})")), 42u);
}

TEST(Placeholders, NodeMatching) {
    const Json heron = Json::parse(R"({"user":{"longName":"HERON","shortName":"Hrn"}})");
    EXPECT_TRUE(node_matches_ref(NodeName{"heron"}, 1, heron));
    EXPECT_TRUE(node_matches_ref(NodeName{"hRN"}, 1, heron));
    // The whole name has to match; a prefix isn't enough.
    EXPECT_FALSE(node_matches_ref(NodeName{"hero"}, 1, heron));
    // A number is compared with the node's number alone, so it matches even without any node data.
    EXPECT_TRUE(node_matches_ref(NodeNum{1}, 1, Json()));
    EXPECT_FALSE(node_matches_ref(NodeNum{2}, 1, heron));
    const Json emile = Json::parse(R"({"user":{"longName":"\u00c9mile"}})");
    // Only ASCII letters are compared without regard to case: é and É differ, while "mile" and
    // "MILE" match.
    EXPECT_FALSE(node_matches_ref(NodeName{"\u00e9mile"}, 1, emile));
    EXPECT_TRUE(node_matches_ref(NodeName{"\u00c9MILE"}, 1, emile));

    // Both entries carry the same names, so the lookup has to choose: it returns 7, the one at the
    // front of the list.
    const std::vector<NodeView> newest_first = {{7, heron, 2000, {}}, {8, heron, 1000, {}}};
    ASSERT_NE(find_node(NodeName{"heron"}, newest_first), nullptr);
    EXPECT_EQ(find_node(NodeName{"heron"}, newest_first)->num, 7u);
    EXPECT_EQ(find_node(NodeName{"owl"}, newest_first), nullptr);
}

}  // namespace
}  // namespace vantrel::script
