/*
 * Checks that parse_hex_digits takes bare hex digits of either case up to a limit that is itself
 * allowed, and refuses signs, prefixes, spaces and empty text.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Hex, DigitsWithinTheLimit) {
    struct Case {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // Seventeen digits pass 64 bits: 10000000000000000 would wrap to 0 and look like a small value
    // if overflow went unnoticed.
    const Case cases[] = {
        {"0", 0, 0},
        {"aBcD", 0xFFFF, 0xABCD},
        {"10000", 0xFFFF, std::nullopt},
        {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
        {"100000000", 0xFFFFFFFF, std::nullopt},
        {"ffffffffffffffff", UINT64_MAX, UINT64_MAX},
        {"10000000000000000", UINT64_MAX, std::nullopt},
        {"1", 0, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {"0x1", UINT64_MAX, std::nullopt},
        {"1g", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_digits(c.text, c.max), c.value) << c.text;
}

}  // namespace
}  // namespace vantrel
