/*
 * Pins down how YAML text becomes a JSON tree through parse_yaml_document, and that what
 * yaml_block_text writes comes back unchanged through that same reader. Expected trees are spelled
 * as JSON and compared with their kinds, so an integer can't pass for a float. The writer is
 * checked by round trips, plus a look at the written text where the form of a key matters.
 * Refusals are compared by their whole message, position included. The tests share no state and
 * need no radio or files.
 */
#include "backup/yaml_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/configure_yaml.h"
#include "json/json_parse.h"
#include "json/json_values.h"

namespace vantrel::backup {
namespace {

// Turns a case's expected JSON into a tree. Bad JSON in the table is recorded as a failure and
// yields null, so the remaining cases still run.
Json tree_of(const std::string& json_text) {
    auto tree = json::parse_json(json_text);
    EXPECT_TRUE(tree) << json_text;
    return tree ? *tree : Json();
}

TEST(YamlTree, ResolvesScalarsByTheCoreSchema) {
    struct Case {
        const char* yaml;
        const char* json;  // the tree, kinds included (1 and 1.0 differ)
    };
    // The number rows cover the edges of the integer types: 18446744073709551615 is the largest
    // unsigned 64-bit value and stays an integer, while one more becomes a float. Likewise 1e-400
    // is too small for a double and reads as 0.0, whereas a number too large is refused. Words
    // such as yes and on stay texts.
    const Case cases[] = {
        {"a: 12", R"({"a":12})"},
        {"a: -3", R"({"a":-3})"},
        {"a: +7", R"({"a":7})"},
        {"a: 0x1f", R"({"a":31})"},
        {"a: 0o17", R"({"a":15})"},
        {"a: 1.5", R"({"a":1.5})"},
        {"a: 1.0e+20", R"({"a":1e20})"},
        {"a: .5", R"({"a":0.5})"},
        {"a: 3.", R"({"a":3.0})"},
        {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
        {"a: 18446744073709551616", R"({"a":1.8446744073709552e19})"},
        {"a: -9223372036854775808", R"({"a":-9223372036854775808})"},
        {"a: 1e-400", R"({"a":0.0})"},
        {"a: true\nb: False\nc: TRUE", R"({"a":true,"b":false,"c":true})"},
        {"a: ~\nb: null\nc:", R"({"a":null,"b":null,"c":null})"},
        {"a: yes\nb: on\nc: 0b11\nd: 1_000", R"({"a":"yes","b":"on","c":"0b11","d":"1_000"})"},
        {"a: '12'\nb: \"true\"\nc: !!str 5\nd: ''", R"({"a":"12","b":"true","c":"5","d":""})"},
        {"a: https://meshtastic.org/e/#CgM", R"({"a":"https://meshtastic.org/e/#CgM"})"},
        {"1: x\ntrue: y", R"({"1":"x","true":"y"})"},
        {"a: [1, {b: [2]}]\nc:\n- d\n- {}", R"({"a":[1,{"b":[2]}],"c":["d",{}]})"},
        {"---\n[a]\n...\n", R"(["a"])"},
        {"- &x {k: v}\n- *x\n- &s t\n- *s", R"([{"k":"v"},{"k":"v"},"t","t"])"},
        {"&k key: 1\n*k : 2", "error"},  // a key given twice through its alias
    };
    for (const auto& c : cases) {
        auto tree = parse_yaml_document(c.yaml);
        // The word error isn't valid JSON, so it can't be mistaken for an expected tree. Wrapping
        // it in std::string compares the characters, not the pointers.
        if (std::string(c.json) == "error") {
            EXPECT_FALSE(tree) << c.yaml;
            continue;
        }
        ASSERT_TRUE(tree) << c.yaml << ": " << tree.message();
        // The library's own == treats 1 and 1.0 as equal, so a scalar resolved to the wrong number
        // kind would slip through it.
        EXPECT_TRUE(json::json_strictly_equal(*tree, tree_of(c.json)))
            << c.yaml << " gave " << tree->dump();
    }
    // JSON has no spelling for NaN or infinity, so these can't sit in the table above. NaN also
    // differs from itself, hence isnan instead of a comparison.
    for (const char* nan : {".nan", ".NaN"}) {
        auto tree = parse_yaml_document(std::string("a: ") + nan);
        ASSERT_TRUE(tree);
        EXPECT_TRUE((*tree)["a"].is_number_float() && std::isnan((*tree)["a"].get<double>()));
    }
    auto inf = parse_yaml_document("a: -.inf");
    ASSERT_TRUE(inf);
    EXPECT_EQ((*inf)["a"].get<double>(), -INFINITY);
}

// Every escape of a double-quoted YAML scalar reads as its character, and every text our writer
// writes reads back as itself.
TEST(YamlTree, EveryEscapeReadsAsItsCharacterAndOurTextsRoundTrip) {
    // The expected side is a std::string so that the NUL of the first row survives. The last row's
    // literal is split because a C++ hex escape takes every hex digit after it, and would swallow
    // the b and c that follow.
    const std::pair<const char*, std::string> escapes[] = {
        {R"(\0)", std::string(1, '\0')},
        {R"(\a)", "\a"},
        {R"(\b)", "\b"},
        {R"(\t)", "\t"},
        {"\\\t", "\t"},
        {R"(\n)", "\n"},
        {R"(\v)", "\v"},
        {R"(\f)", "\f"},
        {R"(\r)", "\r"},
        {R"(\e)", "\x1b"},
        {R"(\ )", " "},
        {R"(\")", "\""},
        {R"(\/)", "/"},
        {R"(\\)", "\\"},
        {R"(\N)", "\xc2\x85"},
        {R"(\_)", "\xc2\xa0"},
        {R"(\L)", "\xe2\x80\xa8"},
        {R"(\P)", "\xe2\x80\xa9"},
        {R"(\x41)", "A"},
        {R"(\x85)", "\xc2\x85"},
        {R"(\u00e9)", "\xc3\xa9"},
        {R"(\uFEFF)", "\xef\xbb\xbf"},
        {R"(\U0001F680)", "\xf0\x9f\x9a\x80"},
        {R"(a\Nb\_c\N)",
         "a\xc2\x85"
         "b\xc2\xa0"
         "c\xc2\x85"},
    };
    for (const auto& [escape, text] : escapes) {
        const std::string yaml = std::string("a: \"") + escape + "\"\n";
        auto tree = parse_yaml_document(yaml);
        ASSERT_TRUE(tree) << escape << ": " << tree.message();
        EXPECT_EQ((*tree)["a"], text) << escape;
        // As a key too.
        auto keyed = parse_yaml_document(std::string("\"") + escape + "\": 1\n");
        ASSERT_TRUE(keyed) << escape << ": " << keyed.message();
        EXPECT_TRUE(keyed->contains(text)) << escape;
    }

    Json texts = Json::array();
    for (const char* t : {"next\xc2\x85line", "nbsp\xc2\xa0", "ls\xe2\x80\xa8ps\xe2\x80\xa9",
                          "c1\xc2\x80\xc2\x9f", "ctl\x01\x1b\x7f", "tab\tline\ncr\r",
                          "bom\xef\xbb\xbf", "nonchar\xef\xbf\xbe\xef\xbf\xbf", "back\\slash\"q"})
        texts.push_back(t);
    // The explicit length keeps the trailing NUL, which a plain C string would lose.
    texts.push_back(std::string("nul\0", 4));
    const Json doc = {{"texts", texts}};
    const std::string written = yaml_block_text(doc);
    auto read = parse_yaml_document(written);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(*read, doc) << written;
}

// A key written longer than a reader takes as an implicit key (1024 characters) is written
// in the explicit "? key" form, before a scalar, a mapping and a sequence alike.
TEST(YamlTree, LongKeysAreWrittenExplicitly) {
    // The raw key is far below the limit; only its escapes (257 times 4 characters, plus two
    // quotes) take it over. This catches a writer that measures the key before quoting it.
    const std::string controls(257, '\x01');  // 1,030 characters once quoted
    const Json doc = {{controls, 1},
                      {std::string(1200, 'k'), {{"a", 1}, {std::string(1100, '\t'), {1, 2}}}},
                      {"short", {"x", {{"y", nullptr}}}},
                      {std::string(999, 'n'), "kept implicit"}};
    const std::string written = yaml_block_text(doc);
    EXPECT_NE(written.find("? \"\\x01"), std::string::npos) << written.substr(0, 80);
    // At 999 characters, unquoted, this key stays under the limit and must keep the plain form at
    // the start of its line.
    EXPECT_NE(written.find("\n" + std::string(999, 'n') + ": kept implicit\n"), std::string::npos);
    auto read = parse_yaml_document(written);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(*read, doc);
}

// Builds a document exactly `levels` deep: nested(2, true) gives [[]], and nested(2, false) gives
// k: holding k: holding v, each two spaces further in.
std::string nested(std::size_t levels, bool flow) {
    std::string text;
    if (flow) return std::string(levels, '[') + std::string(levels, ']');
    for (std::size_t i = 0; i < levels; ++i) text += std::string(2 * i, ' ') + "k:\n";
    return text + std::string(2 * levels, ' ') + "v\n";
}

TEST(YamlTree, HostileDocumentsGetTheirTexts) {
    struct Case {
        std::string yaml;
        std::string error;  // empty: read
    };
    // Nine levels of nine aliases each: a billion leaves from a few hundred bytes.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    // Each line multiplies the leaves by nine: a holds 9, b 81, f 531,441. The refusal expected
    // below falls on the eighth alias of f, at column 36 (the first is at column 8, each next one
    // four further), long before j is reached.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 9; ++i) laughs += (i ? ", *" : "*") + prev;
        laughs += "]\n";
    }
    // Block level 129 is indented by 256 spaces, hence column 257. In the sinking alias case, a
    // alone is 101 levels deep, but its copy starts below 42 others and would reach 142; the
    // position reported is the alias's. The last two rows need explicit lengths because they
    // contain NUL bytes.
    const Case cases[] = {
        {nested(128, true), ""},
        {nested(129, true), "the document nests deeper than 128 levels at line 1 column 129"},
        {nested(128, false), ""},
        {nested(129, false), "the document nests deeper than 128 levels at line 129 column 257"},
        // Never closed: yaml-cpp takes the flow as a key; refused before it nests any deeper.
        {std::string(100000, '['), "a mapping key must be a text at line 1 column 1"},
        // An alias whose copy would sink below the cap.
        {"a: &a " + nested(100, true) + "\nb: [" + std::string(40, '[') + "*a" +
             std::string(41, ']'),
         "the document nests deeper than 128 levels at line 2 column 45"},
        {laughs, "aliases expand to more data than a settings file holds at line 6 column 36"},
        {"a: &a [*a]", "an alias refers to a node that contains it at line 1 column 8"},
        {"owner: A\nconfig: {}\nowner: B", "duplicate key `owner` at line 3 column 1"},
        {"m: {x: 1, 'x': 2}", "duplicate key `x` at line 1 column 11"},
        {"? [a]\n: b", "a mapping key must be a text at line 1 column 3"},
        {"a: 1e999", "number out of range at line 1 column 4"},
        {"a: 1\n---\nb: 2", "the file holds more than one YAML document at line 2 column 1"},
        {"# only a comment\n", "the file holds no YAML document"},
        {"a: *nowhere", "the referenced anchor is not defined at line 1 column 4"},
        {"a: [1, 2", "end of sequence flow not found at line 1 column 1"},
        {"owner: A\xFF", "the text is not valid UTF-8 (byte 9)"},
        // Valid UTF-8 that yaml-cpp, seeing the NUL bytes, reads as UTF-16 and UTF-32 with a
        // lone surrogate.
        {std::string("\0a\0:\0 \xD8\x80\0\n", 10), "a text is not valid UTF-8 at line 1 column 4"},
        {std::string("\0\0\0a\0\0\xD8\x80", 8), "a text is not valid UTF-8 at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto tree = parse_yaml_document(c.yaml);
        if (c.error.empty()) {
            // Only the first 60 characters are printed, since one document is 100,000 brackets
            // long.
            EXPECT_TRUE(tree) << c.yaml.substr(0, 60) << ": " << tree.message();
        } else {
            ASSERT_FALSE(tree) << c.yaml.substr(0, 60);
            EXPECT_EQ(tree.message(), c.error) << c.yaml.substr(0, 60);
        }
    }
}

}  // namespace
}  // namespace vantrel::backup
