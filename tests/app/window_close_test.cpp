#include "app/window_close.h"

#include <gtest/gtest.h>

#include "app/background_scripts.h"
#include "app/fake_shell.h"

namespace vantrel::app {
namespace {

struct FakeScripts : BackgroundScripts {
    bool running = false;
    bool background_scripts_running() override { return running; }
    void stop_all_scripts() override {}
};

// Two close requests in a row, with or without a background script (or no script engine).
TEST(WindowClose, HidesToTheTrayOnlyWhileBackgroundScriptsRun) {
    const struct {
        bool engine;
        bool running;
        bool refused;
    } cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        auto shell = std::make_shared<FakeShell>();
        App app;
        app.shell = shell;
        auto scripts = std::make_shared<FakeScripts>();
        scripts->running = c.running;
        if (c.engine) app.states.manage<BackgroundScripts>(scripts);
        int hidden = 0;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(close_to_tray_notice(app, [&] { ++hidden; }), c.refused);
        const int expected = c.refused ? 2 : 0;
        EXPECT_EQ(hidden, expected);
        EXPECT_EQ(shell->tray_created(), c.refused ? 1 : 0);
        const std::pair<std::string, std::string> notice{kStillRunningTitle, kStillRunningBody};
        EXPECT_EQ(shell->notifications(),
                  (std::vector<std::pair<std::string, std::string>>(expected, notice)));
    }
}

// A script that stopped since the last request no longer keeps the program alive; a tray that
// can't be made still hides the window and tells the user.
TEST(WindowClose, DecidesAtEachRequest) {
    auto shell = std::make_shared<FakeShell>();
    shell->set_tray_supported(false);
    App app;
    app.shell = shell;
    auto scripts = std::make_shared<FakeScripts>();
    scripts->running = true;
    app.states.manage<BackgroundScripts>(scripts);
    int hidden = 0;
    EXPECT_TRUE(close_to_tray_notice(app, [&] { ++hidden; }));
    scripts->running = false;
    EXPECT_FALSE(close_to_tray_notice(app, [&] { ++hidden; }));
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(shell->notifications().size(), 1u);
}

}  // namespace
}  // namespace vantrel::app
