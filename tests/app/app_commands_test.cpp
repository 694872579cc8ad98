/*
 * Exercises the app commands through a real command table with a fake shell in place of the
 * desktop, then checks the content policy, the window definition and the event sinks. The command
 * tests register the commands, send requests through `run` and compare the reply text, which also
 * pins the order of the JSON keys.
 */
#include "app/app_commands.h"

#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/background_scripts.h"
#include "app/event_sink.h"
#include "app/fake_shell.h"

namespace vantrel::app {
namespace {

struct Scripts : BackgroundScripts {
    // Set by a test to choose what the tray command is told about running scripts.
    bool running = false;
    int stops = 0;
    bool background_scripts_running() override { return running; }
    void stop_all_scripts() override { ++stops; }
};

// Turns a reply into one string, with failures marked by "error: ". The reply writes to a local by
// reference and the result is read as soon as `handle_request` returns, so this suits only
// commands that answer before then.
std::string run(CommandTable& table, const std::shared_ptr<App>& app, const std::string& name,
                Json args) {
    std::string out;
    handle_request(table, app,
                   CommandRequest{name, std::move(args), Reply([&](Result<std::string> r) {
                                      out = r ? *r : "error: " + r.message();
                                  })});
    return out;
}

TEST(AppCommands, AppInfoKeyOrderAndValues) {
    CommandTable table;
    register_app_commands(table);
    auto app = std::make_shared<App>();
    app->shell = std::make_shared<FakeShell>(std::filesystem::path("/home/u/.local/share/vantrel"));
    EXPECT_EQ(
        run(table, app, "app_info", Json::object()),
        R"({"backupsDir":"/home/u/.local/share/vantrel/backups","dataDir":"/home/u/.local/share/vantrel","os":"linux","version":"0.1.0"})");
    // A fake shell built without a path has no data folder; both folders must then be null instead
    // of missing or empty.
    app->shell = std::make_shared<FakeShell>();
    EXPECT_EQ(run(table, app, "app_info", Json::object()),
              R"({"backupsDir":null,"dataDir":null,"os":"linux","version":"0.1.0"})");
    EXPECT_EQ(make_app_context({}).version, "0.1.0");
}

TEST(AppCommands, TraySet) {
    CommandTable table;
    register_app_commands(table);
    auto app = std::make_shared<App>();
    auto shell = std::make_shared<FakeShell>();
    app->shell = shell;
    // Off with no icon: nothing happens.
    EXPECT_EQ(run(table, app, "tray_set", Json{{"on", false}}), "false");
    EXPECT_EQ(run(table, app, "tray_set", Json{{"on", true}}), "true");
    EXPECT_EQ(run(table, app, "tray_set", Json{{"on", true}}), "true");
    // Turning the tray on twice must reuse the first icon, so the count stays at 1.
    EXPECT_EQ(shell->tray_created(), 1);
    auto scripts = std::make_shared<Scripts>();
    // Registered under the interface type, while the test keeps the concrete pointer to change
    // `running` afterwards.
    app->states.manage<BackgroundScripts>(scripts);
    scripts->running = true;
    // While scripts run, switching off answers "false" but leaves the icon in place. The same
    // request removes it once they have stopped, so the reply alone doesn't tell the two cases
    // apart.
    EXPECT_EQ(run(table, app, "tray_set", Json{{"on", false}}), "false");
    EXPECT_TRUE(shell->tray_present());
    scripts->running = false;
    EXPECT_EQ(run(table, app, "tray_set", Json{{"on", false}}), "false");
    EXPECT_FALSE(shell->tray_present());
    // On a desktop without tray support the request to switch on is answered with "false", not
    // with an error.
    shell->set_tray_supported(false);
    EXPECT_EQ(run(table, app, "tray_set", Json{{"on", true}}), "false");
}

TEST(AppCommands, QrSvgReplyIsAJsonString) {
    CommandTable table;
    register_app_commands(table);
    auto app = std::make_shared<App>();
    app->shell = std::make_shared<FakeShell>();
    // The reply has to be parsed first: the SVG comes as a JSON string, in which its quotes are
    // escaped.
    auto reply = Json::parse(run(table, app, "qr_svg", Json{{"text", ""}}));
    ASSERT_TRUE(reply.is_string());
    EXPECT_NE(reply.get<std::string>().find("width=\"261\""), std::string::npos);
    // 3000 bytes is more than the largest QR code can hold, which is 2953 in byte mode.
    EXPECT_EQ(run(table, app, "qr_svg", Json{{"text", std::string(3000, 'x')}}),
              "error: The text is too long to show as a QR code");
}

TEST(AppContext, PolicyIsExact) {
    AppContext c = make_app_context({});
    EXPECT_EQ(c.csp,
              "default-src 'self'; img-src 'self' data: asset: blob:; style-src 'self' "
              "'unsafe-inline'; connect-src ipc: http://ipc.localhost tiles: "
              "http://tiles.localhost 'self'; worker-src 'self' blob:; child-src blob:");
    // The base policy has no script-src of its own. `served_csp` appends it with the hashes in
    // list order, so the expected text follows from these two.
    c.script_hashes = {"sha256-AAA=", "sha256-BBB="};
    EXPECT_EQ(served_csp(c), c.csp + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowDef& w = c.windows[0];
    // Compares label, title, size and minimum size in one step.
    EXPECT_EQ(std::tie(w.label, w.title, w.width, w.height, w.min_width, w.min_height),
              std::make_tuple(std::string("main"), std::string("Vantrel"), 1200, 780, 360, 460));
}

TEST(EventSinks, WrappedSinkAndFailingReceiver) {
    auto shell = std::make_shared<FakeShell>();
    EventSink sink = wrapped_sink(shell, "script");
    sink("started", Json{{"id", 1}});
    ASSERT_EQ(shell->events().size(), 1u);
    EXPECT_EQ(shell->events()[0].name, "script");
    EXPECT_EQ(shell->events()[0].text, R"({"type":"started","data":{"id":1}})");
    // Pre-written data keeps its member order inside the wrapper.
    sink("stopped", JsonText{R"({"z":1,"a":2})"});
    // "z" stays ahead of "a", which shows that the text was inserted as it is and not parsed and
    // written again.
    EXPECT_EQ(shell->events()[1].text, R"({"type":"stopped","data":{"z":1,"a":2}})");
    EventSink throwing([](std::string_view, JsonPayload) { throw std::runtime_error("x"); });
    // An exception from a receiver must not reach the code that sends the event. A sink without a
    // receiver must be callable too, where an empty `std::function` would throw.
    EXPECT_NO_THROW(throwing("a", nullptr));
    EXPECT_NO_THROW(EventSink()("a", nullptr));
}

}  // namespace
}  // namespace vantrel::app
