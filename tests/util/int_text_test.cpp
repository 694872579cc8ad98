#include "util/int_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

struct IntCase {
    const char* text;
    long long value;  // expected value when error is null
    const char* error;
};

TEST(IntText, U32) {
    const IntCase cases[] = {
        {"7", 7, nullptr},
        {"+7", 7, nullptr},
        {"007", 7, nullptr},
        {"4294967295", 4294967295LL, nullptr},
        {"4294967296", 0, kIntTooLarge},
        {"", 0, kIntEmpty},
        {"+", 0, kIntInvalidDigit},
        {"-", 0, kIntInvalidDigit},
        {"-1", 0, kIntInvalidDigit},
        {" 7", 0, kIntInvalidDigit},
        {"7 ", 0, kIntInvalidDigit},
        {"7.0", 0, kIntInvalidDigit},
        {"1e3", 0, kIntInvalidDigit},
        {"++7", 0, kIntInvalidDigit},
        {"1_000", 0, kIntInvalidDigit},
        // The range is left before the bad character is met, and the other way round.
        {"99999999999x", 0, kIntTooLarge},
        {"9x9999999999", 0, kIntInvalidDigit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_u32(c.text);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.message(), c.error);
            // Callers tell the too-large case apart by its kind, never by the sentence.
            EXPECT_EQ(r.kind() == ErrorKind::too_large, c.error == std::string(kIntTooLarge));
        } else {
            ASSERT_TRUE(r.ok()) << r.message();
            EXPECT_EQ(*r, static_cast<std::uint32_t>(c.value));
        }
    }
}

TEST(IntText, I32) {
    const IntCase cases[] = {
        {"-2147483648", -2147483648LL, nullptr},
        {"2147483647", 2147483647LL, nullptr},
        {"+5", 5, nullptr},
        {"-0", 0, nullptr},
        {"-2147483649", 0, kIntTooSmall},
        {"2147483648", 0, kIntTooLarge},
        {"-", 0, kIntInvalidDigit},
        {"--1", 0, kIntInvalidDigit},
        {"", 0, kIntEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_i32(c.text);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.message(), c.error);
            // Callers tell the too-large case apart by its kind, never by the sentence.
            EXPECT_EQ(r.kind() == ErrorKind::too_large, c.error == std::string(kIntTooLarge));
        } else {
            ASSERT_TRUE(r.ok()) << r.message();
            EXPECT_EQ(*r, c.value);
        }
    }
}

TEST(IntText, U64Limits) {
    EXPECT_EQ(*parse_u64("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(parse_u64("18446744073709551616").message(), kIntTooLarge);
    EXPECT_EQ(*parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_u8("256").message(), kIntTooLarge);
}

}  // namespace
}  // namespace vantrel
