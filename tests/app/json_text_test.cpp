/*
 * Checks the limits on JSON text from outside, its encoding, nesting and size, and how a tile
 * request's address is cut down to its path.
 */
#include "app/json_text.h"

#include <gtest/gtest.h>

namespace vantrel::app {
namespace {

TEST(JsonText, BoundsInputFromOutside) {
    EXPECT_TRUE(parse_json_text(R"({"a":[1,2,{"b":null}]})").ok());
    EXPECT_FALSE(parse_json_text("{").ok());
    EXPECT_FALSE(parse_json_text("\"\xff\"").ok());  // not UTF-8
    // One level past the default limit; the same shape with 64 brackets must pass.
    std::string deep = std::string(65, '[') + std::string(65, ']');
    auto r = parse_json_text(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "The JSON text is nested more than 64 levels deep.");
    EXPECT_TRUE(parse_json_text(std::string(64, '[') + std::string(64, ']')).ok());
    // One level is well within 64, so it is the first limit, 2, that refuses this text of three
    // bytes.
    EXPECT_FALSE(parse_json_text("[1]", JsonLimits{2, 64}).ok());
}

}  // namespace
}  // namespace vantrel::app

#include "app/tiles_bridge.h"

namespace vantrel::app {
namespace {

TEST(TilesBridge, PathWithoutQuery) {
    // An address with nothing after the host gives "/", and a bare path comes back unchanged.
    for (auto [uri, path] : std::vector<std::pair<std::string, std::string>>{
             {"tiles://localhost/v/3/4/2.pbf?x=1", "/v/3/4/2.pbf"},
             {"tiles://localhost/r/1/0/0.png#f", "/r/1/0/0.png"},
             {"tiles://localhost", "/"},
             {"tiles://localhost?x", "/"},
             {"/v/1/2/3.pbf", "/v/1/2/3.pbf"},
         })
        EXPECT_EQ(tile_request_path(uri), path) << uri;
}

}  // namespace
}  // namespace vantrel::app
