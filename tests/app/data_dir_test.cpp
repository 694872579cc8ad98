/*
 * Checks how the data directory is chosen from environment values and how it is created on disk.
 * The choice is fed a lookup function over a map, so no case changes the process environment;
 * creation works on a real directory below the test temp path, removed before and after.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

namespace vantrel::app {
namespace {

TEST(DataDir, Resolution) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/vantrel"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/vantrel"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/vantrel"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/vantrel"},
        {{{"HOME", "rel"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A name absent from the map reads as nullopt and a set but empty one as "", so both forms
        // of XDG_DATA_HOME are tried.
        auto got = resolve_data_dir([&](std::string_view n) -> std::optional<std::string> {
            auto it = c.env.find(std::string(n));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.expected);
    }
}

TEST(DataDir, CreatedPrivate) {
    auto base = std::filesystem::path(testing::TempDir()) / "vantrel-data-dir-test";
    std::filesystem::remove_all(base);
    auto dir = base / "a" / "vantrel";
    ASSERT_TRUE(ensure_private_dir(dir).ok());
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that stat also puts in st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensure_private_dir(dir).ok());  // again: fine
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace vantrel::app
