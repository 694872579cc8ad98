/*
 * Checks the two steps that turn a floating-point number into text, and a separate test on number
 * literals. shortest_digits gives the digits, sign and point position, and layout_digits arranges
 * them by the limits in a FloatLayout. decimal_below_one works from the literal's text, so its
 * answer holds even where a double would overflow or underflow.
 */
#include "util/float_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel {
namespace {

TEST(FloatText, ShortestDigits) {
    // The point counts from the front of the digits: "1" with point 0 is 0.1, and "15" with point
    // 4 is 0.15 x 10^4 = 1500.
    const auto d = shortest_digits(0.1f);
    EXPECT_EQ(d.digits, "1");
    EXPECT_EQ(d.point, 0);
    const auto w = shortest_digits(static_cast<double>(0.1f));  // widened keeps f32 noise
    EXPECT_EQ(w.digits, "10000000149011612");
    const auto z = shortest_digits(-0.0);
    EXPECT_EQ(z.digits, "0");
    EXPECT_TRUE(z.negative);
    EXPECT_EQ(shortest_digits(1500.0).digits, "15");
    EXPECT_EQ(shortest_digits(1500.0).point, 4);
}

TEST(FloatText, Layouts) {
    const FloatLayout text{-6, 12, true, true};  // whole values with ".0", "1e+13", "1e-7"
    struct Case {
        double value;
        const FloatLayout* layout;
        const char* out;
    };
    // Both sides of each switch to an exponent are covered: 1e12 and 1e-6 stay plain under the
    // first layout, 1e13 and 1e-7 don't.
    const Case cases[] = {
        {1.0, &text, "1.0"},
        {-0.0, &text, "-0.0"},
        {1.5, &text, "1.5"},
        {1e12, &text, "1000000000000.0"},
        {1e13, &text, "1e+13"},
        {1.25e13, &text, "1.25e+13"},
        {1e-6, &text, "0.000001"},
        {1e-7, &text, "1e-7"},
        {-2.5e-8, &text, "-2.5e-8"},
        {123.456, &kJsLayout, "123.456"},
        {1e21, &kJsLayout, "1e+21"},
        {1e20, &kJsLayout, "100000000000000000000"},
        {1e-7, &kJsLayout, "1e-7"},
        {1.5e-7, &kJsLayout, "1.5e-7"},
        {0.000001, &kJsLayout, "0.000001"},
        {0.0, &kJsLayout, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(layout_digits(shortest_digits(c.value), *c.layout), c.out);
    }
}

TEST(FloatText, DecimalBelowOne) {
    // The sign is ignored, so -1.5E+400 isn't below one. The twenty-digit exponents don't fit in
    // 64 bits and must still decide the answer.
    const std::pair<const char*, bool> cases[] = {
        {"1e-400", true},
        {"-1e-400", true},
        {"0.000e5", true},
        {"0.00000000001e10", true},   // 0.1
        {"100000000000e-11", false},  // 1
        {"10e-1", false},
        {"1e400", false},
        {"-1.5E+400", false},
        {"123.456e-3", true},
        {"0.5", true},
        {"5", false},
        {"1e-99999999999999999999", true},
        {"1e99999999999999999999", false},
    };
    for (const auto& [literal, below] : cases)
        EXPECT_EQ(decimal_below_one(literal), below) << literal;
}

}  // namespace
}  // namespace vantrel
