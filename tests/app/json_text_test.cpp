#include "app/json_text.h"

#include <gtest/gtest.h>

namespace vantrel::app {
namespace {

TEST(JsonText, BoundsInputFromOutside) {
    EXPECT_TRUE(parse_json_text(R"({"a":[1,2,{"b":null}]})").ok());
    EXPECT_FALSE(parse_json_text("{").ok());
    EXPECT_FALSE(parse_json_text("\"\xff\"").ok());  // not UTF-8
    std::string deep = std::string(65, '[') + std::string(65, ']');
    auto r = parse_json_text(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "The JSON text is nested more than 64 levels deep.");
    EXPECT_TRUE(parse_json_text(std::string(64, '[') + std::string(64, ']')).ok());
    EXPECT_FALSE(parse_json_text("[1]", JsonLimits{2, 64}).ok());
}

}  // namespace
}  // namespace vantrel::app
