/*
 * Checks has_render_node against folders made up for each case under a fresh temporary root. Every
 * row gets a subfolder named after it, so entries of one case can't affect another, and a folder
 * that doesn't exist must give false as well.
 */
#include "platform/gpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(RenderNode, FoundOnlyByItsName) {
    std::string pattern = (fs::path(::testing::TempDir()) / "dri-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root(pattern);
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        bool found;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"card only", {"card0", "by-path"}, false},
        {"render node", {"card0", "renderD128"}, true},
        {"second render node", {"renderD129"}, true},
        {"name in the middle", {"xrenderD128"}, false},
    };
    for (const Case& c : cases) {
        const fs::path dri = root / c.name;
        fs::create_directories(dri);
        // Each entry is an ordinary file holding one newline, so a match can come from the name
        // alone.
        for (const std::string& e : c.entries) std::ofstream(dri / e).put('\n');
        EXPECT_EQ(has_render_node(dri), c.found) << c.name;
    }
    EXPECT_FALSE(has_render_node(root / "missing"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace vantrel::platform
