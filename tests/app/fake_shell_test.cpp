#include "app/fake_shell.h"

#include <gtest/gtest.h>

namespace vantrel::app {
namespace {

// A long run of the development host emits without end: only the newest events are kept, and
// the listener still receives every one.
TEST(FakeShell, KeepsOnlyTheNewestEvents) {
    FakeShell shell;
    std::size_t heard = 0;
    shell.set_listener([&](const FakeShell::Event&) { ++heard; });
    const std::size_t total = FakeShell::kKeptEvents + 10;
    for (std::size_t i = 0; i < total; ++i) shell.emit("tick", Json(i));
    const auto kept = shell.events();
    ASSERT_EQ(kept.size(), FakeShell::kKeptEvents);
    EXPECT_EQ(kept.front().text, "10");
    EXPECT_EQ(kept.back().text, std::to_string(total - 1));
    EXPECT_EQ(heard, total);
}

// The development host only forwards events: a shell asked to keep none holds no copy, however
// many pass through it, and its listener still hears each.
TEST(FakeShell, KeepsNoCopyWhenAskedForNone) {
    FakeShell shell(std::nullopt, 0);
    std::size_t heard = 0;
    shell.set_listener([&](const FakeShell::Event&) { ++heard; });
    for (int i = 0; i < 100; ++i) shell.emit("tick", Json(i));
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(heard, 100u);
}

}  // namespace
}  // namespace vantrel::app
