/*
 * Checks four helpers for JSON values: renaming keys from snake to camel case, copying a tree,
 * wording a value for an error message, and an equality that tells integers from floats. Tables of
 * inputs and expected results drive most of the work. The copy test also builds a tree so deep
 * that a function calling itself once per level could exhaust the stack.
 */
#include "json/json_values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json_text.h"

namespace vantrel::json {
namespace {

TEST(JsonValues, SnakeToCamel) {
    // An underscore is dropped and the character after it upper-cased, so _abc gives Abc. A digit
    // has no upper case and uses up the effect: a_1b gives a1b, not a1B.
    const std::pair<const char*, const char*> cases[] = {
        {"use_12h_clock", "use12hClock"},
        {"hop__limit", "hopLimit"},
        {"_abc", "Abc"},
        {"abc_", "abc"},
        {"PDOP", "PDOP"},
        {"isSender", "isSender"},
        {"Hop_limit", "HopLimit"},
        {"latitude_i", "latitudeI"},
        {"a_1b", "a1b"},
        {"x_\xC3\xA9t\xC3\xA9", "x\xC3\x89t\xC3\xA9"},  // é -> É, the second é unchanged
        {"stra_\xC3\x9F"
         "e",
         "straSSe"},  // ß upper-cases to two letters
        {"a_\xFF"
         "b",
         "a\xFF"
         "b"},  // an invalid byte is copied as it is
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(snake_to_camel(in), out) << in;
}

TEST(JsonValues, CopyIsEqualAndDeepCopiesAreSafe) {
    const Json tree = Json::parse(
        R"({"a":[1,-2,3.5,"t",null,true,{"b":{}}],"c":{"d":[[]]},"e":18446744073709551615})");
    const Json copy = copy_json_value(tree);
    EXPECT_EQ(copy, tree);
    // The library's == also holds between number kinds, so the check above would not notice a
    // changed kind.
    EXPECT_TRUE(copy["e"].is_number_unsigned());
    EXPECT_TRUE(copy["a"][1].is_number_integer());

    Json deep = Json::object();
    Json* p = &deep;
    for (int i = 0; i < 100000; ++i) p = &((*p)["k"] = Json::object());
    const Json deep_copy = copy_json_value(deep);
    // Text lengths are compared, as == on the trees would itself recurse through 100000 levels.
    EXPECT_EQ(json_to_text(deep_copy).size(), json_to_text(deep).size());
}

TEST(JsonValues, DescribesValuesForTypeErrors) {
    // 63 + 2 + 1 bytes: a limit of 64 falls inside the two-byte é, while the default leaves this
    // text whole.
    const std::string long_text = std::string(63, 'a') + "\xC3\xA9z";
    struct Case {
        Json value;
        ValueDescription how;
        const char* text;
    };
    // Floats are spelled out further than in JSON text: 1e21 and 1.5e-7 stay plain, 1e22 and
    // -2.5e-8 do not. In strings, control and invisible characters such as U+202E appear as hex
    // bytes, but é is kept.
    const Case cases[] = {
        {nullptr, {}, "null"},
        {nullptr, {.null_text = "unit value"}, "unit value"},
        {true, {}, "boolean `true`"},
        {std::uint64_t{18446744073709551615u}, {}, "integer `18446744073709551615`"},
        {-3, {}, "integer `-3`"},
        {1.0, {}, "floating point `1.0`"},
        {-0.0, {}, "floating point `-0.0`"},
        {1e21, {}, "floating point `1000000000000000000000.0`"},
        {1.5e-7, {}, "floating point `0.00000015`"},
        {1e22, {}, "floating point `1e22`"},
        {1e308, {}, "floating point `1e308`"},
        {-2.5e-8, {}, "floating point `-2.5e-8`"},
        {"a\"b\\c\n\x01\x7f", {}, "string \"a\\\"b\\\\c\\n\\x01\\x7f\""},
        {"r\u202Et\u2028\u0085 caf\u00e9",
         {},
         "string \"r\\xe2\\x80\\xaet\\xe2\\x80\\xa8\\xc2\\x85 caf\u00e9\""},
        {"bad\xFF", {}, "string \"bad\\xff\""},
        {Json::array(), {}, "sequence"},
        {Json::object(), {}, "map"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_json_value(c.value, c.how), c.text);
    EXPECT_EQ(describe_json_value(long_text), "string \"" + long_text + "\"");
    // Cut before the two-byte sequence that would cross the limit.
    // Appended rather than `"string \"" + std::string(63, 'a')`, which g++ 12 at -O3 takes for a
    // copy out of bounds (-Warray-bounds, a false positive).
    std::string cut = "string \"";
    cut.append(63, 'a');
    cut += "\u2026\"";
    EXPECT_EQ(describe_json_value(long_text, {.max_string_bytes = 64}), cut);
}

TEST(JsonValues, StrictEqualityKeepsNumberKinds) {
    struct Case {
        Json a;
        Json b;
        bool equal;
    };
    // 1 and 1u are equal by value although one is stored signed and the other unsigned. -1 and
    // 18446744073709551615 share the same 64 bits and must still differ.
    const Case cases[] = {
        {Json(1), Json(1u), true},
        {Json(1), Json(1.0), false},
        {Json(-1), Json(std::uint64_t{18446744073709551615u}), false},
        {Json{{"a", {1, 2}}}, Json{{"a", {1, 2}}}, true},
        {Json{{"a", {1, 2}}}, Json{{"a", {1, 2.0}}}, false},
        {Json{{"a", 1}}, Json{{"b", 1}}, false},
        {Json::array({1}), Json::array({1, 1}), false},
        {Json::object(), Json::array(), false},
        {Json("x"), Json("x"), true},
        {Json(nullptr), Json(false), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_strictly_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
}

}  // namespace
}  // namespace vantrel::json
