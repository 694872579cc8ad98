/*
 * Checks reading a value that follows a key in a log line: the first match counts, an empty value
 * stays empty, and a missing key gives nullopt.
 */
#include "delivery/rebroadcast.h"

#include <gtest/gtest.h>

namespace vantrel::delivery {
namespace {

TEST(LogFieldValue, EndsAtASpaceOrAParenthesis) {
    EXPECT_EQ(log_field_value("a (id=0x12 relay=0x3c)", "relay=0x"), "3c");
    EXPECT_EQ(log_field_value("a (id=0x12 relay=0x3c)", "id=0x"), "12");
    EXPECT_EQ(log_field_value("id=0x", "id=0x"), "");
    EXPECT_EQ(log_field_value("id=0x1 id=0x2", "id=0x"), "1");
    EXPECT_EQ(log_field_value("nothing here", "id=0x"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::delivery
