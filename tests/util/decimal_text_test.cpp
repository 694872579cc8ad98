/*
 * Checks which texts parse_plain_decimal takes: an optional sign and digits with at most one
 * point, and at least one digit on either side. Exponents, hex, spaces and named values give no
 * value.
 */
#include "util/decimal_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

TEST(DecimalText, PlainDecimalsOnly) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"4807.038", 4807.038},
        {"+12", 12.0},
        {"-0.5", -0.5},
        {"7.", 7.0},
        {".25", 0.25},
        {"-.5", -0.5},
        {"", {}},
        {"+", {}},
        {".", {}},
        {"-.", {}},
        {"nan", {}},
        {"inf", {}},
        {"-inf", {}},
        {"1e5", {}},
        {"1E5", {}},
        {"0x1p3", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1.2.3", {}},
        {"+-1", {}},
        {"--1", {}},
        {std::string(400, '9'), {}},
    };
    // Four hundred nines exceed the largest double, about 1.8e308, and must give no value rather
    // than infinity.
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_plain_decimal(text), value) << text;
}

}  // namespace
}  // namespace vantrel
