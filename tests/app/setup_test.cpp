/*
 * Builds the application over a fake shell, checks that its commands and the discovery state are
 * in place, then sends one request through the result.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "app/fake_shell.h"
#include "discovery/discovery.h"
#include "runtime/runtime.h"

namespace vantrel::app {
namespace {

TEST(Setup, BuildsTheHandleAndTheApplicationCommands) {
    auto shell = std::make_shared<FakeShell>(std::filesystem::path("/home/u/.local/share/vantrel"));
    auto built = setup_app(shell, runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    EXPECT_EQ(built->app->shell, shell);
    for (const char* name : {"app_info", "tray_set", "qr_svg", "list_devices", "reprobe_device",
                             "mount_drive"})
        EXPECT_NE(built->commands->find(name), nullptr) << name;
    EXPECT_NE(built->app->states.get<discovery::Discovery>(), nullptr);

    std::string out;
    // out is read right after the call, so this relies on app_info answering before handle_request
    // returns.
    handle_request(*built->commands, built->app,
                   CommandRequest{"app_info", Json::object(), Reply([&](Result<std::string> r) {
                                      out = r ? *r : r.message();
                                  })});
    // Position 0 makes this a prefix test: the reply must open with the backups folder, derived
    // from the shell's data directory above.
    EXPECT_EQ(out.find(R"({"backupsDir":"/home/u/.local/share/vantrel/backups")"), 0u) << out;
}

}  // namespace
}  // namespace vantrel::app
