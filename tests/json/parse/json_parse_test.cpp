/*
 * Checks two ways of parsing JSON text. parse_json reports an exact message with line and column,
 * and its options set how repeated keys are treated and how deep the nesting may go.
 * parse_json_text adds a size limit, counts depth differently and words failures for people, with
 * the parser's own message kept as the cause. Tables hold the valid and invalid texts; the
 * remaining tests set options and limits and probe the nesting boundaries from both sides.
 */
#include "json/json_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::json {
namespace {

using nlohmann::json;

struct Good {
    std::string text;
    json expected;
};

TEST(JsonParse, ValuesKeepTheirNumberForms) {
    // A whole number without a minus sign is stored as unsigned, and so is -0. One that does not
    // fit 64 bits becomes a double: 18446744073709551616 is one more than the unsigned maximum.
    // 1e-400 is too small for a double and becomes 0.0, whereas 1e400 is an error in the next
    // test.
    const std::vector<Good> cases = {
        {"null", nullptr},
        {" true ", true},
        {"\t\r\nfalse\n", false},
        {"0", json(std::uint64_t{0})},
        {"-0", json(std::uint64_t{0})},
        {"18446744073709551615", json(std::uint64_t{18446744073709551615u})},
        {"-9223372036854775808", json(std::int64_t{INT64_MIN})},
        {"18446744073709551616", json(18446744073709551616.0)},
        {"-9223372036854775809", json(-9223372036854775809.0)},
        {"3.0", json(3.0)},
        {"1e2", json(100.0)},
        {"-2.5E-1", json(-0.25)},
        {"1e-400", json(0.0)},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", json("a\"\\/\b\f\n\r\t")},
        {"\"\\u00e9\\uD83D\\uDE00\"", json("\xC3\xA9\xF0\x9F\x98\x80")},
        {"\"\xC3\xA9\"", json("\xC3\xA9")},
        {"[]", json::array()},
        {"{}", json::object()},
        {"[1, [2, {}], {\"k\": [null]}]", json::parse(R"([1,[2,{}],{"k":[null]}])")},
        {"{\"b\": 1, \"a\": {\"c\": \"x\"}}", json::parse(R"({"a":{"c":"x"},"b":1})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_json(c.text);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(*got, c.expected);
        // == treats 3 and 3.0 as equal, so the stored kind needs its own check.
        EXPECT_EQ(got->type(), c.expected.type());
    }
    EXPECT_TRUE(parse_json("-5")->is_number_integer());
    // is_number_integer also holds for unsigned values, so this line is what shows that -5 is
    // signed.
    EXPECT_FALSE(parse_json("-5")->is_number_unsigned());
    EXPECT_TRUE(parse_json("5")->is_number_unsigned());
}

struct Bad {
    std::string text;
    std::string error;
};

TEST(JsonParse, ErrorsNameWhatWasFoundWithLineAndColumn) {
    // Columns count from 1 and start again after a newline, so empty text fails at column 0 and a
    // single space on the second line at column 1. When the text runs out, the column is that of
    // its last byte. A repeated key is reported at its closing quote, column 12 in {"a": 1, "a":
    // 2}. The EOF wording follows what was due next: a list after `[`, but a value after `[1,`.
    const std::vector<Bad> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
        {"[1, 2,]", "trailing comma at line 1 column 7"},
        {"{\"a\": 1,\n }", "trailing comma at line 2 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"a\": 1, 2: 3}", "key must be a string at line 1 column 10"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"]", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"tru e", "expected ident at line 1 column 4"},
        {"False", "expected value at line 1 column 1"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"[1ex]", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"+1", "expected value at line 1 column 1"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},
        {"{\"k\": {\"x\": [], \"x\": {}}}", "duplicate field `x` at line 1 column 19"},
        {R"({"\u202e\n": 1, "\u202e\n": 2})",
         "duplicate field `\\xe2\\x80\\xae\\n` at line 1 column 26"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_json(c.text);
        ASSERT_FALSE(got.ok()) << got->dump();
        EXPECT_EQ(got.message(), c.error);
    }
}

TEST(JsonParse, RepeatedKeysMayKeepTheLastValue) {
    ParseOptions options;
    // KeepLast holds at both depths here: the outer a and the inner c take their later value, even
    // though its type differs.
    options.repeated_keys = RepeatedKeys::KeepLast;
    auto got = parse_json(R"({"a": 1, "b": {"c": 1, "c": [2]}, "a": "x"})", options);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, json::parse(R"({"a":"x","b":{"c":[2]}})"));

    // KeepLastAtTop covers only the outermost object, so the repeated a passes while a repeated c
    // one level down is still an error.
    options.repeated_keys = RepeatedKeys::KeepLastAtTop;
    got = parse_json(R"({"a": 1, "b": {"c": 1}, "a": "x"})", options);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, json::parse(R"({"a":"x","b":{"c":1}})"));
    got = parse_json(R"({"a": 1, "b": {"c": 1, "c": [2]}})", options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "duplicate field `c` at line 1 column 26");
}

TEST(JsonParse, NestingIsCappedBelowTheLimit) {
    auto nested = [](std::size_t levels, char open, char close) {
        return std::string(levels, open) + std::string(levels, close);
    };
    // The default limit refuses the 128th level, so 127 levels are the most that pass.
    EXPECT_TRUE(parse_json(nested(127, '[', ']')).ok());
    auto deep = parse_json(nested(128, '[', ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.message(), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    // Appended rather than `"1" + std::string(200, '}')`, which g++ 12 at -O3 takes for a copy
    // out of bounds (-Warray-bounds, a false positive).
    objects += '1';
    objects.append(200, '}');
    auto deep_objects = parse_json(objects);
    ASSERT_FALSE(deep_objects.ok());
    // Each `{"a":` takes 5 bytes, so 127 accepted levels end at column 635 and the refused brace
    // is at 636.
    EXPECT_EQ(deep_objects.message(), "recursion limit exceeded at line 1 column 636");

    ParseOptions shallow;
    // The limit is the first level refused, so 3 admits two levels.
    shallow.depth_limit = 3;
    EXPECT_TRUE(parse_json("[[1]]", shallow).ok());
    EXPECT_FALSE(parse_json("[[[1]]]", shallow).ok());
    // A very deep text fails without exhausting the stack.
    EXPECT_FALSE(parse_json(nested(100000, '[', ']')).ok());
}

// Text from outside: bounded in size and depth, failures worded for people.
TEST(JsonParse, TextFromOutsideIsBounded) {
    auto nested_arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json_text(R"({"a":[1,2,{"b":null}]})").ok());
    EXPECT_FALSE(parse_json_text("\"\xff\"").ok());  // not UTF-8
    // Here the limit itself is allowed: 64 levels pass and 65 fail, unlike depth_limit, which
    // refuses the level it names.
    EXPECT_TRUE(parse_json_text(nested_arrays(64)).ok());
    auto deep = parse_json_text(nested_arrays(65));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.message(), "The JSON text is nested more than 64 levels deep.");
    auto big = parse_json_text("[1]", JsonLimits{2, 64});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.message(), "The JSON text is too long (3 bytes, at most 2).");

    // A caller may raise max_depth past what parse_json accepts by default: 128 levels pass here.
    const JsonLimits wide{.max_depth = 128};
    auto ok = parse_json_text(nested_arrays(128), wide);
    ASSERT_TRUE(ok.ok()) << ok.message();
    EXPECT_EQ(*ok, json::parse(nested_arrays(128)));
    // 129 is just over the limit. A million levels, two million bytes of text, must end with the
    // same message and not overflow the stack.
    for (std::size_t depth : {std::size_t{129}, std::size_t{1000000}}) {
        auto too_deep = parse_json_text(nested_arrays(depth), wide);
        ASSERT_FALSE(too_deep.ok());
        EXPECT_EQ(too_deep.message(), "The JSON text is nested more than 128 levels deep.");
    }
    EXPECT_FALSE(parse_json_text(std::string(200, '{'), wide).ok());

    auto bad = parse_json_text("{\"a\":");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(), "The JSON text is not valid.");
    // The position is kept in the cause, apart from the plain message.
    EXPECT_EQ(bad.error().cause, "EOF while parsing a value at line 1 column 5");
    // Repeated keys are accepted by default here and the later value wins; parse_json with default
    // options refuses them.
    auto repeated = parse_json_text(R"({"a":1,"a":[1,{"b":2}]})");
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ((*repeated)["a"][1]["b"], 2);
}

}  // namespace
}  // namespace vantrel::json
