/*
 * Checks that a JSON number is read into a fixed-width integer only when its stored kind is an
 * integer and its value fits, that integers print as exact decimal digits, and that member lookup
 * gives a pointer into the object itself or null.
 */
#include "json/json_integer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::json {
namespace {

TEST(JsonInteger, ReadsWhatFitsAndSaysWhyNot) {
    const auto u8 = [](const Json& v) { return read_json_integer<std::uint8_t>(v); };
    const auto i64 = [](const Json& v) { return read_json_integer<std::int64_t>(v); };
    const auto u64 = [](const Json& v) { return read_json_integer<std::uint64_t>(v); };
    EXPECT_EQ(u8(Json(255)).value, std::optional<std::uint8_t>(255));
    EXPECT_EQ(u8(Json(256)).fault, IntegerFault::out_of_range);
    EXPECT_EQ(u8(Json(-1)).fault, IntegerFault::out_of_range);
    // The stored kind decides, so 1.0 is refused although it is whole.
    EXPECT_EQ(u8(Json(1.0)).fault, IntegerFault::not_integer);
    EXPECT_EQ(u8(Json("1")).fault, IntegerFault::not_integer);
    EXPECT_EQ(u8(Json()).fault, IntegerFault::not_integer);
    EXPECT_EQ(i64(Json(INT64_MIN)).value, std::optional<std::int64_t>(INT64_MIN));
    // 2^63 is one more than the largest signed 64-bit value; a plain cast would turn it into
    // INT64_MIN.
    EXPECT_EQ(i64(Json(std::uint64_t{1} << 63)).fault, IntegerFault::out_of_range);
    EXPECT_EQ(u64(Json(UINT64_MAX)).value, std::optional<std::uint64_t>(UINT64_MAX));
    EXPECT_EQ(u64(Json(-5)).fault, IntegerFault::out_of_range);
    EXPECT_EQ(json_integer_digits(Json(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(json_integer_digits(Json(-3)), "-3");
    EXPECT_EQ(json_integer_digits(Json(1.5)), "");
    const Json object = {{"a", 1}};
    EXPECT_EQ(json_member(object, "a"), &object.at("a"));
    EXPECT_EQ(json_member(object, "b"), nullptr);
    EXPECT_EQ(json_member(Json::array({1}), "a"), nullptr);
}

}  // namespace
}  // namespace vantrel::json
