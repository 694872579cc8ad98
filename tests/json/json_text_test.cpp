/*
 * Checks the writing of JSON text at three levels: single strings and floats, the streaming
 * JsonWriter with its field helpers, and whole trees through json_to_text. The random float test
 * parses what was written back and then shows that no shorter decimal would do; the other tests
 * compare against known text or its length. A writer appends to a string that the test owns, so
 * the result is read from that string once the containers are closed.
 */
#include "json/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace vantrel::json {
namespace {

// The text append_f32 writes for one float.
std::string f32_text(float value) {
    std::string out;
    append_f32(out, value);
    return out;
}

TEST(JsonText, Escaping) {
    struct Case {
        std::string in;
        const char* out;
    };
    // Quotes, backslashes and control bytes below 0x20 are escaped; a slash, 0x7F and valid UTF-8
    // pass through. The string with a zero byte is given its length, since a literal would end
    // there. The count of U+FFFD depends on the bytes: E2 82 is a correct start cut short and
    // gives one, but C0 can start nothing and A0 cannot follow ED, so C0 80 gives two and ED A0 80
    // three.
    const Case cases[] = {
        {"", R"("")"},
        {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"/\x7f", "\"/\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1\""},
        // Invalid UTF-8: each maximal invalid subpart becomes one U+FFFD.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonText, FloatLayouts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct F32 {
        float value;
        const char* text;
    };
    // A whole value keeps `.0`, which marks it as a float. 1e12 and 1e-6 are spelled out, while
    // 1e13 and 1e-7 take an exponent. JSON has no form for NaN and the infinities, so they become
    // null.
    const F32 f32_cases[] = {
        {0.1f, "0.1"},
        {2.0f, "2.0"},
        {869.525f, "869.525"},
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {100.0f, "100.0"},
        {0.000125f, "0.000125"},
        {1e-6f, "0.000001"},
        {1.5e-7f, "1.5e-7"},
        {3.4028235e38f, "3.4028235e+38"},
        {4.1f, "4.1"},
        {-7.25f, "-7.25"},
        {1.4e-45f, "1e-45"},
    };
    for (const auto& c : f32_cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;

    struct F64 {
        double value;
        const char* text;
    };
    // Widening a float brings out digits that its own form hides: 4.1f is 4.1 as a float but
    // 4.099999904632568 as a double. The exponent also starts elsewhere: 1e15 is still spelled out
    // here, but 0.000001 is not.
    const F64 f64_cases[] = {
        {static_cast<double>(4.1f), "4.099999904632568"},
        {static_cast<double>(869.525f), "869.5250244140625"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {6.0, "6.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : f64_cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

// The decimal digits and power of a written number: value = digits x 10^power.
struct Decimal {
    std::string digits;
    int power = 0;
};
// Expects text as the float writers produce it, so not null. The sign is dropped, and zeros at
// both ends are stripped to leave only significant digits: 100.0 gives 1000 with power -1, then 1
// with power 2; 1.5e-7 gives 15 with power -8.
Decimal decimal_of(const std::string& text) {
    Decimal d;
    std::size_t pos = text[0] == '-' ? 1 : 0;
    int frac = 0;
    bool in_frac = false;
    for (; pos < text.size() && text[pos] != 'e'; ++pos) {
        if (text[pos] == '.') {
            in_frac = true;
            continue;
        }
        d.digits.push_back(text[pos]);
        if (in_frac) ++frac;
    }
    int exp = 0;
    // from_chars accepts a minus sign but no plus, so the plus in 1e+16 has to be stepped over.
    if (pos < text.size())
        std::from_chars(text.data() + pos + 1 + (text[pos + 1] == '+'), text.data() + text.size(),
                        exp);
    d.power = exp - frac;
    while (d.digits.size() > 1 && d.digits.front() == '0') d.digits.erase(0, 1);
    while (d.digits.size() > 1 && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.power;
    }
    return d;
}

template <class F>
F parse_back(const std::string& text) {
    F v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    EXPECT_EQ(r.ec, std::errc()) << text;
    return v;
}

// Written text reads back as the same value, and no decimal with one digit fewer does.
template <class F, class Bits>
void check_round_trip_and_shortest(F value, const std::string& text) {
    // Bits are compared because == takes -0.0 and 0.0 as equal, which would hide a lost sign.
    ASSERT_EQ(std::bit_cast<Bits>(parse_back<F>(text)), std::bit_cast<Bits>(value)) << text;
    const Decimal d = decimal_of(text);
    if (d.digits.size() <= 1) return;
    const std::string head = d.digits.substr(0, d.digits.size() - 1);
    const std::uint64_t floor = std::stoull(head);
    const char* sign = std::signbit(value) ? "-" : "";
    // These are the closest decimals below and above with one digit fewer; if neither reads as the
    // value, no other can. For 869.525 the digits are 869525 with power -3, so the candidates are
    // 86952e-2 and 86953e-2.
    for (std::uint64_t candidate : {floor, floor + 1}) {
        // Appended rather than joined to temporaries, which g++ 12 at -O3 takes for an
        // overflowing copy (-Wstringop-overflow, a false positive).
        std::string shorter = sign;
        shorter += std::to_string(candidate);
        shorter += 'e';
        shorter += std::to_string(d.power + 1);
        EXPECT_NE(parse_back<F>(shorter), value) << text << " could be " << shorter;
    }
}

TEST(JsonText, RandomFloatsRoundTripWithShortestDigits) {
    std::mt19937_64 rng(20240611);
    int checked = 0;
    while (checked < 4000) {
        const auto bits = rng();
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        const double d = std::bit_cast<double>(bits);
        // Non-finite patterns are skipped, as they are written as null and cannot be parsed back.
        // The draw still counts, so the loop ends after 4000 draws.
        if (std::isfinite(f)) check_round_trip_and_shortest<float, std::uint32_t>(f, f32_text(f));
        if (std::isfinite(d)) check_round_trip_and_shortest<double, std::uint64_t>(d, f64_text(d));
        ++checked;
    }
}

TEST(JsonText, CompactObjectsAndArrays) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("empty");
    w.begin_object();
    w.end_object();
    json_write_u32_field(w, "max", 4294967295u);
    json_write_i32_field(w, "neg", -1);
    json_write_i64_field(w, "i64", std::numeric_limits<std::int64_t>::min());
    // An empty optional keeps its key and writes null; the field is not left out.
    json_write_opt_bool_field(w, "none", std::nullopt);
    json_write_opt_bool_field(w, "no", false);
    json_write_f32_field(w, "f", 2.0f);
    json_write_str_field(w, "s", "x\"y");
    w.key("list");
    w.begin_array();
    w.begin_object();
    json_write_bool_field(w, "a", true);
    w.end_object();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("none_listed");
    json_write_u32_array(w, {});
    w.key("words");
    const std::string words[] = {"a", "b\n"};
    json_write_string_array(w, words);
    w.end_object();
    EXPECT_EQ(out,
              R"({"empty":{},"max":4294967295,"neg":-1,"i64":-9223372036854775808,"none":null,)"
              R"("no":false,"f":2.0,"s":"x\"y","list":[{"a":true},{}],"none_listed":[],)"
              R"("words":["a","b\n"]})");
}

TEST(JsonText, OptionalNumberFieldsWriteTheirLayoutOrNull) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    json_write_opt_u32_field(w, "u", 4294967295u);
    json_write_opt_u32_field(w, "u0", std::nullopt);
    json_write_opt_i32_field(w, "i", -7);
    json_write_opt_i32_field(w, "i0", std::nullopt);
    json_write_opt_i64_field(w, "l", std::numeric_limits<std::int64_t>::min());
    json_write_opt_i64_field(w, "l0", std::nullopt);
    json_write_opt_f32_field(w, "f", 0.1f);
    json_write_opt_f32_field(w, "f0", std::nullopt);
    json_write_opt_f64_field(w, "d", 1e16);
    json_write_opt_f64_field(w, "nan", std::numeric_limits<double>::quiet_NaN());
    json_write_opt_f64_field(w, "d0", std::nullopt);
    w.end_object();
    EXPECT_EQ(out, R"({"u":4294967295,"u0":null,"i":-7,"i0":null,"l":-9223372036854775808,)"
                   R"("l0":null,"f":0.1,"f0":null,"d":1e+16,"nan":null,"d0":null})");
}

TEST(JsonText, IndentedLayout) {
    std::string out;
    JsonWriter w(out, JsonStyle::Indented);
    w.begin_object();
    w.key("display");
    w.begin_object();
    json_write_u32_field(w, "width", 128);
    json_write_u32_field(w, "height", 64);
    w.end_object();
    w.end_object();
    EXPECT_EQ(out, "{\n  \"display\": {\n    \"width\": 128,\n    \"height\": 64\n  }\n}");

    out.clear();
    JsonWriter e(out, JsonStyle::Indented);
    e.begin_object();
    e.key("a");
    e.begin_object();
    e.end_object();
    e.key("b");
    e.begin_array();
    e.u32(1);
    e.end_array();
    e.end_object();
    EXPECT_EQ(out, "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonText, TreesInByteOrderWithTreeNumbers) {
    // The keys are added out of order and come out by byte value: H (0x48) before a (0x61), then
    // a, ab, altitude, b.
    Json tree = Json::object();
    tree["altitude"] = 5;
    tree["HDOP"] = static_cast<double>(4.1f);
    tree["a"] = Json::array({std::numeric_limits<std::uint64_t>::max(), -3, 1e16, nullptr});
    tree["ab"] = "\xFF";
    tree["b"] = Json::object();
    EXPECT_EQ(json_to_text(tree),
              R"({"HDOP":4.099999904632568,"a":[18446744073709551615,-3,1e+16,null],)"
              "\"ab\":\"\xEF\xBF\xBD\",\"altitude\":5,\"b\":{}}");
    EXPECT_EQ(json_to_text(Json::object({{"k", Json::array({1, 2})}}), JsonStyle::Indented),
              "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(json_to_text(Json()), "null");
    EXPECT_EQ(json_to_text(Json::array()), "[]");
}

TEST(JsonText, DeepTreeIsWrittenWithoutRecursion) {
    constexpr int kDepth = 100000;
    Json root = Json::array();
    Json* p = &root;
    for (int i = 1; i < kDepth; ++i) {
        // Each array gets a single element, so its storage does not grow again and p stays valid.
        p->push_back(Json::array());
        p = &p->back();
    }
    const std::string text = json_to_text(root);
    // One opening and one closing bracket per level, with root as the first level.
    ASSERT_EQ(text.size(), 2u * kDepth);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_EQ(text.substr(text.size() - 3), "]]]");
}

TEST(JsonText, RollbackRestoresTheBuffer) {
    std::string out = "kept";
    {
        // The inner scope ends the guard before the check, since the text is restored in its
        // destructor.
        BufferRollback guard(out);
        out += ",partial";
    }
    EXPECT_EQ(out, "kept");
    {
        BufferRollback guard(out);
        out += "!";
        guard.dismiss();
    }
    EXPECT_EQ(out, "kept!");
}

}  // namespace
}  // namespace vantrel::json
