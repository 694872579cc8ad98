#include "json/json_values.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/json_text.h"

namespace vantrel::json {
namespace {

TEST(JsonValues, SnakeToCamel) {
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

TEST(JsonValues, Base64) {
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xFB, 0xFF, 0xFE}, "+//+"},
        {{0x00}, "AA=="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(JsonValues, Builders) {
    Json o;
    json_map_put_f32(o, "voltage", 4.1f);
    json_map_put_f32(o, "bad", std::numeric_limits<float>::quiet_NaN());
    json_map_put_u32(o, "to", 4294967295u);
    json_map_put_i32(o, "i", -2);
    json_map_put_string(o, "s", "x");
    json_map_put_bool(o, "b", false);
    json_map_put_snr(o, std::nullopt);
    json_map_put_rssi(o, "rssi", -90);
    json_map_put_rssi(o, "port", std::nullopt);
    json_map_put_i32(o, "i", 7);  // replaces
    EXPECT_EQ(json_to_text(o),
              R"({"b":false,"bad":null,"i":7,"port":null,"rssi":-90,"s":"x","snr":null,)"
              R"("to":4294967295,"voltage":4.099999904632568})");
    Json s;
    json_map_put_snr(s, -7.25f);
    EXPECT_EQ(json_to_text(s), R"({"snr":-7.25})");
}

TEST(JsonValues, CopyIsEqualAndDeepCopiesAreSafe) {
    const Json tree = Json::parse(
        R"({"a":[1,-2,3.5,"t",null,true,{"b":{}}],"c":{"d":[[]]},"e":18446744073709551615})");
    const Json copy = copy_json_value(tree);
    EXPECT_EQ(copy, tree);
    EXPECT_TRUE(copy["e"].is_number_unsigned());
    EXPECT_TRUE(copy["a"][1].is_number_integer());

    Json deep = Json::object();
    Json* p = &deep;
    for (int i = 0; i < 100000; ++i) p = &((*p)["k"] = Json::object());
    const Json deep_copy = copy_json_value(deep);
    EXPECT_EQ(json_to_text(deep_copy).size(), json_to_text(deep).size());
}

TEST(JsonValues, ParseCapsNesting) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    auto ok = parse_json_text(nested(kMaxJsonDepth));
    ASSERT_TRUE(ok.ok()) << ok.message();
    EXPECT_EQ(json_to_text(*ok), nested(kMaxJsonDepth));

    for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{1000000}}) {
        auto deep = parse_json_text(nested(depth));
        ASSERT_FALSE(deep.ok());
        EXPECT_EQ(deep.message(), "The JSON text is nested more than 128 levels deep.");
    }
    auto objects = parse_json_text(std::string(200, '{'));
    EXPECT_FALSE(objects.ok());

    auto bad = parse_json_text("{\"a\":");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(), "The JSON text is not valid.");
    auto good = parse_json_text(R"({"a":[1,{"b":2}]})");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ((*good)["a"][1]["b"], 2);
}

}  // namespace
}  // namespace vantrel::json
