// The scalar rules of the JSON readers, in both text families.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/json_read.h"
#include "read_cases.h"

namespace vantrel::proto {
namespace {

using nlohmann::json;
// Row tag for the settings wording. The two families differ in text and not just in name: a null
// is described as "unit value" under this one and as "null" under the other.
constexpr auto S = ReadTexts::Settings;
constexpr auto M = ReadTexts::Messages;
using json_cases::kI32Mismatch;
using json_cases::kNoVariant;
using json_cases::kU32Mismatch;
// Float mismatch text of the messages family. A null read with the settings texts expects
// kNoVariant in the same table.
constexpr const char* kFloatMismatch = "the value is neither a number nor a numeric string";
// Also expected for a sign with no digits after it, for a leading space, and for a minus sign in
// an unsigned read.
constexpr const char* kDigit = "invalid digit found in string";
// Expected when digits inside a string pass the upper limit. The same amount written as a bare
// JSON number gets the mismatch text instead, since it is then a number of the wrong kind and not
// a failed parse.
constexpr const char* kLarge = "number too large to fit in target type";
// Appears in the signed table alone: an unsigned read stops at the minus sign with kDigit before
// any range matters.
constexpr const char* kSmall = "number too small to fit in target type";
constexpr const char* kEmpty = "cannot parse integer from empty string";

// A case: JSON input, and the expected value or the exact error text.
template <class T>
struct Case {
    ReadTexts texts;
    // JSON source, not the bare value, so a string case carries its own quotes: 7 is a number and
    // "7" with quotes is a string.
    std::string input;
    // The alternative held decides what is checked: a T means the read must succeed with that
    // value, a string means it must fail with that text. T therefore can't be std::string itself,
    // because std::get_if by type needs the type to occur once.
    std::variant<T, std::string> expected;
};

// Runs a table through one reader. T has to be named at the call, since it can't be deduced from a
// braced list of rows. The reader takes the parsed value and the text family, and returns a result
// offering ok(), message() and dereference.
template <class T, class Fn>
void run(const std::vector<Case<T>>& cases, Fn&& reader) {
    for (const auto& c : cases) {
        // Puts the family and the input into any failure below, as the assertion's line number is
        // the same for the whole table.
        SCOPED_TRACE((c.texts == S ? "settings: " : "messages: ") + c.input);
        // Parsing throws on malformed JSON, so a row must hold valid JSON even when it expects a
        // refusal. The parser also fixes the kind of number the reader sees: 7 becomes an unsigned
        // integer, 7.0 a float.
        auto got = reader(json::parse(c.input), c.texts);
        if (const T* want = std::get_if<T>(&c.expected)) {
            // Fatal on purpose of the dereference below: a failed result has no value to compare.
            // It returns from run, so later rows of the table are not tried after such a failure.
            ASSERT_TRUE(got.ok()) << got.message();
            // Resolved at compile time because run is also used with Bytes, for which std::isnan
            // would not compile.
            if constexpr (std::is_floating_point_v<T>) {
                // NaN is unequal to itself, so the equality check further down would fail even for
                // a correct read. The row is settled here and the loop moves on.
                if (std::isnan(*want)) {
                    EXPECT_TRUE(std::isnan(*got));
                    continue;
                }
            }
            // Exact equality, for floats too. The row 0.1 must give the very float 0.1f, which
            // makes the rounding part of what is tested.
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got.ok());
            // Compares the whole text, so a change in punctuation or quoting fails the row.
            EXPECT_EQ(got.message(), std::get<std::string>(c.expected));
        }
    }
}

// Strings may have a plus sign and leading zeros, while bare numbers must be unsigned integers in
// range; 7.0 is refused although it is whole. Digits are taken from left to right. In
// "99999999999x" the first nine nines still fit, the tenth passes 4294967295, and the range error
// comes before the x is reached. In "9x9999999999" the x is second, so the digit error wins.
TEST(JsonReadScalars, UnsignedThirtyTwo) {
    run<std::uint32_t>(
        {
            {S, "7", 7u},
            {S, R"("7")", 7u},
            {S, R"("+7")", 7u},
            {S, R"("007")", 7u},
            {S, R"("4294967295")", 4294967295u},
            {S, "4294967295", 4294967295u},
            {S, R"("4294967296")", kLarge},
            {S, "4294967296", kNoVariant},
            {S, "-1", kNoVariant},
            {S, "7.0", kNoVariant},
            {S, "1e2", kNoVariant},
            {S, "true", kNoVariant},
            {S, "null", kNoVariant},
            {S, "[]", kNoVariant},
            {S, "{}", kNoVariant},
            {S, R"("-1")", kDigit},
            {S, R"(" 7")", kDigit},
            {S, R"("7.0")", kDigit},
            {S, R"("1e3")", kDigit},
            {S, R"("")", kEmpty},
            {S, R"("+")", kDigit},
            {S, R"("-")", kDigit},
            {S, R"("++7")", kDigit},
            // The range is left before the invalid character is met.
            {S, R"("99999999999x")", kLarge},
            {S, R"("9x9999999999")", kDigit},
            {M, R"("+42")", 42u},
            {M, "42.0", kU32Mismatch},
            {M, "-1", kU32Mismatch},
            {M, "null", kU32Mismatch},
            {M, R"("")", kEmpty},
            {M, R"("4294967296")", kLarge},
        },
        [](const json& v, ReadTexts t) { return number_or_string_u32(v, t); });
}

// Both ends of the range are pinned from each side: -2147483648 reads and -2147483649 does not. As
// a string the latter is "too small", as a bare number it is a mismatch. A second sign, as in
// "+-1", counts as an invalid digit.
TEST(JsonReadScalars, SignedThirtyTwo) {
    run<std::int32_t>(
        {
            {S, R"("-2147483648")", INT32_MIN},
            {S, "-2147483648", INT32_MIN},
            {S, "2147483647", INT32_MAX},
            {S, R"("-2147483649")", kSmall},
            {S, R"("2147483648")", kLarge},
            {S, "2147483648", kNoVariant},
            {S, "-2147483649", kNoVariant},
            {S, R"("-80")", -80},
            {S, R"("+-1")", kDigit},
            {S, R"("-")", kDigit},
            {M, R"("-90")", -90},
            {M, "12.5", kI32Mismatch},
            {M, "null", kI32Mismatch},
            {M, R"("-2147483649")", kSmall},
        },
        [](const json& v, ReadTexts t) { return number_or_string_i32(v, t); });
}

// The largest value, 18446744073709551615, must survive from a string and from a number alike. One
// more no longer fits an unsigned 64-bit integer, so the parser stores a float and the reader
// refuses it by kind, whereas the string form reports the range.
TEST(JsonReadScalars, UnsignedSixtyFour) {
    run<std::uint64_t>(
        {
            {S, R"("18446744073709551615")", 18446744073709551615u},
            {S, "18446744073709551615", 18446744073709551615u},
            {S, "18446744073709551616", kNoVariant},  // a float in the tree
            {S, R"("18446744073709551616")", kLarge},
            {S, "-1", kNoVariant},
            {M, R"("18446744073709551615")", 18446744073709551615u},
            {M, "true",
             std::string("the value is neither an unsigned 64-bit integer nor a numeric string")},
        },
        [](const json& v, ReadTexts t) { return number_or_string_u64(v, t); });
}

// Out of range is no error for floats: 1e40 becomes infinity, 1e-999 becomes zero, and 1e-40 stays
// as a subnormal. Near the top, 3.40282356e38 lies below the halfway point to 2^128 and rounds
// down to the largest float. An empty string has its own text under the settings family, but is an
// ordinary invalid literal under the messages family.
TEST(JsonReadScalars, Float) {
    const float inf = std::numeric_limits<float>::infinity();
    // Rows expecting this value are checked with std::isnan in run, so the sign of "-nan" is not
    // tested.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    run<float>(
        {
            {S, "1", 1.0f},
            {S, "-2.5", -2.5f},
            {S, "1e40", inf},
            {S, "-1e40", -inf},
            {S, "3.4028235e38", std::numeric_limits<float>::max()},
            {S, "3.40282356e38", std::numeric_limits<float>::max()},
            {S, "3.4028235677973366e38", inf},  // the midpoint to 2^128 rounds up
            {S, "0.1", 0.1f},
            {S, "18446744073709551615", 18446744073709551615.0f},
            {S, "-5", -5.0f},
            {S, R"("1.5")", 1.5f},
            {S, R"("+.5")", 0.5f},
            {S, R"("5.")", 5.0f},
            {S, R"("1e-3")", 0.001f},
            {S, R"("1E+2")", 100.0f},
            {S, R"("NaN")", nan},
            {S, R"("-nan")", nan},
            {S, R"("inf")", inf},
            {S, R"("-Infinity")", -inf},
            {S, R"("INFINITY")", inf},
            {S, R"("1e40")", inf},
            {S, R"("-1e999")", -inf},
            {S, R"("1e-999")", 0.0f},
            {S, R"("1e-40")", 1e-40f},
            {S, R"("")", "cannot parse float from empty string"},
            {S, R"("1,5")", "invalid float literal"},
            {S, R"(".")", "invalid float literal"},
            {S, R"(" 1")", "invalid float literal"},
            {S, R"("1 ")", "invalid float literal"},
            {S, R"("+")", "invalid float literal"},
            {S, R"("1e")", "invalid float literal"},
            {S, R"("e5")", "invalid float literal"},
            {S, R"("infinit")", "invalid float literal"},
            {S, R"("0x10")", "invalid float literal"},
            {S, R"("--1")", "invalid float literal"},
            {S, "null", kNoVariant},
            {S, "true", kNoVariant},
            {M, R"("-7.25")", -7.25f},
            {M, "21.5", 21.5f},
            {M, R"("abc")", "invalid float literal"},
            {M, R"("")", "invalid float literal"},
            {M, "null", kFloatMismatch},
        },
        [](const json& v, ReadTexts t) { return number_or_string_f32(v, t); });
}

// Text is decoded with the standard alphabet first, and again with the URL-safe one if the first
// bad symbol is "-" or "_". For "+_" the first pass stops at "_", the second at "+", hence symbol
// 43 at offset 0. For "ab!-" the first bad symbol is "!", so there is no second pass. Symbols are
// reported as byte values and offsets count bytes: the two-byte é fails on its first byte, 195.
TEST(JsonReadScalars, Base64) {
    using B = Bytes;
    // Padding may be missing or short, but not excessive. Bits left over in the last symbol must
    // be zero: in "AR==" the R is 17, binary 010001, and its low four bits are not used by the
    // single byte, so the set one is an error. One symbol beyond a multiple of four carries six
    // bits, too few for a byte, which gives the length errors for 1 and 5.
    run<B>(
        {
            {S, R"("AQID")", B{1, 2, 3}},
            {S, R"("AQI=")", B{1, 2}},
            {S, R"("AQI")", B{1, 2}},
            {S, R"("AQ==")", B{1}},
            {S, R"("AQ")", B{1}},
            {S, R"("AQ=")", B{1}},
            {S, R"("")", B{}},
            {S, R"("QUJDRA")", B{'A', 'B', 'C', 'D'}},
            {S, R"("+/8=")", B{0xFB, 0xFF}},
            {S, R"("-_8")", B{0xFB, 0xFF}},
            {S, R"("-_8=")", B{0xFB, 0xFF}},
            // The second decoding's error stands.
            {S, R"("+_")", "Invalid symbol 43, offset 0."},
            {S, R"("_+")", "Invalid symbol 43, offset 1."},
            {S, R"("A-")", "Invalid last symbol 45, offset 1."},
            // Only "-" or "_" as the first bad symbol starts a second decoding.
            {S, R"("ab!-")", "Invalid symbol 33, offset 2."},
            {S, R"("ab!")", "Invalid symbol 33, offset 2."},
            {S, R"("AQ ID")", "Invalid symbol 32, offset 2."},
            {S, R"("A")", "Invalid input length: 1"},
            {S, R"("AQIDB")", "Invalid input length: 5"},
            {S, R"("QQ===")", "Invalid symbol 61, offset 2."},
            {S, R"("QQ==QQ")", "Invalid symbol 61, offset 2."},
            {S, R"("Q=")", "Invalid symbol 61, offset 1."},
            {S, R"("=")", "Invalid symbol 61, offset 0."},
            {S, R"("AQID=")", "Invalid symbol 61, offset 4."},
            {S, R"("AR==")", "Invalid last symbol 82, offset 1."},
            {S, R"("AQJ")", "Invalid last symbol 74, offset 2."},
            {S, "\"\xC3\xA9\"", "Invalid symbol 195, offset 0."},
            {S, "5", "invalid type: integer `5`, expected a base64 string"},
            {S, "null", "invalid type: unit value, expected a base64 string"},
            {S, "[]", "invalid type: sequence, expected a base64 string"},
            {M, R"("AQID")", B{1, 2, 3}},
            {M, R"("-_8")", B{0xFB, 0xFF}},
            {M, R"("A")", "Invalid input length: 1"},
            {M, "5", "invalid type: integer `5`, expected a base64 string"},
            {M, "null", "invalid type: null, expected a base64 string"},
        },
        [](const json& v, ReadTexts t) { return bytes_from_base64(v, t); });
}

TEST(JsonReadScalars, ValueDescriptions) {
    struct D {
        ReadTexts texts;
        // Built in C++ or parsed, whichever gives the wanted kind of value; -0.0 and the control
        // character are set directly.
        json value;
        // The description alone; the loop adds the words before and after it.
        std::string text;
    };
    // Floats keep a fraction, so 2.0 can't be mistaken for the integer 2. In strings, quotes,
    // backslashes and control characters are escaped while UTF-8 stays as it is. The lowest 64-bit
    // integer is written as a subtraction because 9223372036854775808 without its sign doesn't fit
    // a signed 64-bit literal.
    const std::vector<D> cases = {
        {S, nullptr, "unit value"},
        {M, nullptr, "null"},
        {S, true, "boolean `true`"},
        {S, false, "boolean `false`"},
        {S, json::parse("18446744073709551615"), "integer `18446744073709551615`"},
        {S, -9223372036854775807 - 1, "integer `-9223372036854775808`"},
        {S, 5, "integer `5`"},
        {S, 2.0, "floating point `2.0`"},
        {S, -0.0, "floating point `-0.0`"},
        {S, 0.1, "floating point `0.1`"},
        {S, 1e40, "floating point `1e40`"},
        {S, 1.5e-7, "floating point `0.00000015`"},
        {S, "a\"b\\c\n\t\x01", "string \"a\\\"b\\\\c\\n\\t\\x01\""},
        {S, "caf\xC3\xA9", "string \"caf\xC3\xA9\""},
        {S, json::array(), "sequence"},
        {S, json::object(), "map"},
    };
    // A value read where a record belongs is refused with its description; a map, in a field
    // that takes a string.
    for (const auto& c : cases) {
        // An object is what Position accepts, so it would not be refused there. It is placed in
        // longName, where a string is due.
        if (c.value.is_object())
            EXPECT_EQ(read_json_as<User>(json{{"longName", c.value}}, c.texts).message(),
                      "invalid type: " + c.text + ", expected a string");
        else
            EXPECT_EQ(read_json_as<Position>(c.value, c.texts).message(),
                      "invalid type: " + c.text + ", expected struct meshtastic.Position");
    }
}

// Names match exactly, including case, and a number counts if the enumeration defines it. A string
// of digits is looked up as a name, so "2" is an unknown variant. The list in that error depends
// on its length: one name stands alone, two are joined by "or", more follow "one of".
TEST(JsonReadScalars, EnumerationsByNameOrDefinedNumber) {
    // Written out by hand, so these rows check the reader's list without relying on the
    // enumeration tables for the expected text.
    const std::string roles =
        "`CLIENT`, `CLIENT_MUTE`, `ROUTER`, `ROUTER_CLIENT`, `REPEATER`, `TRACKER`, `SENSOR`, "
        "`TAK`, `CLIENT_HIDDEN`, `LOST_AND_FOUND`, `TAK_TRACKER`, `ROUTER_LATE`, `CLIENT_BASE`";
    const std::string units = "[\"METRIC\", \"IMPERIAL\"]";
    const std::string events =
        "[\"NONE\", \"UP\", \"DOWN\", \"LEFT\", \"RIGHT\", \"SELECT\", \"BACK\", \"CANCEL\"]";
    const std::string backup = "[\"FLASH\", \"SD\"]";
    struct E {
        // A reference, so what it binds to must outlive the table; the locals below are declared
        // before it.
        const EnumInfo& info;
        ReadTexts texts;
        std::string input;
        // Reads by name and by number both give the number: "ROUTER_LATE" is expected as 11.
        std::variant<std::int32_t, std::string> expected;
    };
    const auto& role = enum_info_of<Config_DeviceConfig_Role>();
    const auto& display_units = enum_info_of<Config_DisplayConfig_DisplayUnits>();
    const auto& gps_format = enum_info_of<Config_DisplayConfig_DeprecatedGpsCoordinateFormat>();
    const auto& input_event = enum_info_of<ModuleConfig_CannedMessageConfig_InputEventChar>();
    const auto& language = enum_info_of<Language>();
    const auto& location = enum_info_of<AdminMessage_BackupLocation>();
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits; the row requires the full number to
    // be refused and quoted.
    const std::vector<E> cases = {
        {role, S, R"("ROUTER_LATE")", 11},
        {role, S, R"("REPEATER")", 4},
        {role, S, "12", 12},
        {role, S, "13",
         "invalid value: integer `13`, expected one of: [\"CLIENT\", "
         "\"CLIENT_MUTE\", \"ROUTER\", \"ROUTER_CLIENT\", \"REPEATER\", \"TRACKER\", "
         "\"SENSOR\", \"TAK\", \"CLIENT_HIDDEN\", \"LOST_AND_FOUND\", "
         "\"TAK_TRACKER\", \"ROUTER_LATE\", \"CLIENT_BASE\"]"},
        {role, S, R"("CLIENT_X")", "unknown variant `CLIENT_X`, expected one of " + roles},
        {role, S, R"("2")", "unknown variant `2`, expected one of " + roles},
        {role, S, "null",
         "invalid type: unit value, expected one of: [\"CLIENT\", \"CLIENT_MUTE\", \"ROUTER\", "
         "\"ROUTER_CLIENT\", \"REPEATER\", \"TRACKER\", \"SENSOR\", \"TAK\", \"CLIENT_HIDDEN\", "
         "\"LOST_AND_FOUND\", \"TAK_TRACKER\", \"ROUTER_LATE\", \"CLIENT_BASE\"]"},
        {display_units, S, "2", "invalid value: integer `2`, expected one of: " + units},
        {display_units, S, "-1", "invalid value: integer `-1`, expected one of: " + units},
        {display_units, S, "4294967296",
         "invalid value: integer `4294967296`, expected one of: " + units},
        {display_units, S, R"("FEET")", "unknown variant `FEET`, expected `METRIC` or `IMPERIAL`"},
        {display_units, S, "1.0", "invalid type: floating point `1.0`, expected one of: " + units},
        {display_units, S, "true", "invalid type: boolean `true`, expected one of: " + units},
        {display_units, S, "{}", "invalid type: map, expected one of: " + units},
        {gps_format, S, R"("UNUSED")", 0},
        {gps_format, S, "0", 0},
        {gps_format, S, R"("DEC")", "unknown variant `DEC`, expected `UNUSED`"},
        {gps_format, S, "1", "invalid value: integer `1`, expected one of: [\"UNUSED\"]"},
        // Listed in schema order, which is not number order.
        {input_event, S, R"("UP")", 17},
        {input_event, S, "10", 10},
        {input_event, S, "1", "invalid value: integer `1`, expected one of: " + events},
        {input_event, S, "11", "invalid value: integer `11`, expected one of: " + events},
        {input_event, S, R"("up")",
         "unknown variant `up`, expected one of `NONE`, `UP`, `DOWN`, `LEFT`, `RIGHT`, `SELECT`, "
         "`BACK`, `CANCEL`"},
        {language, S, "30", 30},
        {language, S, "25",
         "invalid value: integer `25`, expected one of: [" +
             [] {
                 std::string names;
                 const auto& l = enum_info_of<Language>();
                 // Walks declaration_order, whose entries index into values, so the names come out
                 // in the order the error lists them and not in the order of values.
                 for (std::size_t i = 0; i < l.value_count; ++i)
                     names += std::string(i ? ", " : "") + "\"" +
                              l.values[l.declaration_order[i]].name + "\"";
                 return names;
             }() +
             "]"},
        {location, M, R"("sd")", "unknown variant `sd`, expected `FLASH` or `SD`"},
        {location, M, "7", "invalid value: integer `7`, expected expected one of: " + backup},
        {location, M, "1", 1},
        {location, M, "1.0",
         "invalid type: floating point `1.0`, expected expected one of: " + backup},
        {location, M, "null", "invalid type: null, expected expected one of: " + backup},
    };
    for (const auto& c : cases) {
        // Names the enumeration as well, since inputs such as 1 or null recur with different
        // expectations.
        SCOPED_TRACE(std::string(c.info.name) + " " + c.input);
        auto got = enum_from_json(c.info, json::parse(c.input), c.texts);
        if (const auto* want = std::get_if<std::int32_t>(&c.expected)) {
            // Stops the test before a failed result is dereferenced.
            ASSERT_TRUE(got.ok()) << got.message();
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.message(), std::get<std::string>(c.expected));
        }
    }
    // There are 24 languages, yet 30 is accepted and 25 refused, so the count can't serve as an
    // upper bound for the numbers.
    EXPECT_EQ(language.value_count, 24u);
}

TEST(JsonReadScalars, NamedEnumerations) {
    // Takes json, so the calls below can pass a literal name or number and have it converted. No
    // text family is given; the default yields the settings wording.
    const auto preset = [](const json& v) {
        return enum_from_json(enum_info_of<Config_LoRaConfig_ModemPreset>(), v);
    };
    const auto region = [](const json& v) {
        return enum_from_json(enum_info_of<Config_LoRaConfig_RegionCode>(), v);
    };
    const auto board = [](const json& v) {
        return enum_from_json(enum_info_of<HardwareModel>(), v);
    };
    // Passes the messages family explicitly, which the null check further down depends on.
    const auto role = [](const json& v) {
        return enum_from_json(enum_info_of<Config_DeviceConfig_Role>(), v, M);
    };
    EXPECT_EQ(*preset("LONG_FAST"), 0);
    EXPECT_EQ(*preset("MEDIUM_TURBO"), 16);
    EXPECT_EQ(*preset("VERY_LONG_SLOW"), 2);
    // The list of names is long, so just the start is compared. The length given to substr must
    // equal that of the expected literal, here 49 characters, and has to change with it.
    EXPECT_EQ(preset(17).message().substr(0, 49),
              "invalid value: integer `17`, expected one of: [\"L");
    // The trailing space is kept and quoted: names are not trimmed before the lookup.
    EXPECT_EQ(preset("LONG_FAST ").message().substr(0, 43),
              "unknown variant `LONG_FAST `, expected one ");
    // LONG_FAST is 0, but 0.0 is a float and is refused by type before any value is looked up.
    EXPECT_EQ(preset(0.0).message().substr(0, 56),
              "invalid type: floating point `0.0`, expected one of: [\"L");
    EXPECT_EQ(*region("EU_868"), 3);
    // The highest region number; 38 is refused two checks below.
    EXPECT_EQ(*region(37), 37);
    EXPECT_EQ(region(-1).message().substr(0, 38), "invalid value: integer `-1`, expected ");
    EXPECT_FALSE(region(38).ok());
    EXPECT_EQ(*board(152), 152);
    EXPECT_EQ(*board(255), 255);
    EXPECT_EQ(*board("PRIVATE_HW"), 255);
    // 153 and 254 fall into the gap between the defined numbers 152 and 255, and 256 lies beyond
    // them. A plain comparison with the largest number would let the first two through.
    for (int n : {153, 254, 256})
        EXPECT_TRUE(board(n).message().starts_with("invalid value: integer `" + std::to_string(n) +
                                                   "`, expected one of: [\"UNSET\""));
    EXPECT_EQ(*role("TAK"), 7);
    EXPECT_EQ(role(nullptr).message().substr(0, 45),
              "invalid type: null, expected expected one of:");
    EXPECT_EQ(*enum_from_json(enum_info_of<AdminMessage_BackupLocation>(), "SD", M), 1);
    // A number the enumeration doesn't define, kept where the reader keeps any number.
    EXPECT_EQ(*enum_from_json(enum_info_of<HardwareModel>(), 153, S, EnumNumbers::any), 153);
}

}  // namespace
}  // namespace vantrel::proto
