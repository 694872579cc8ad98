// The catalogue commands through the dispatcher, as the page calls them.
#include "firmware/commands/firmware_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "firmware/firmware_fixture.h"
#include "firmware/flash_job.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {
namespace {

class Commands : public testing::FirmwareTest {
  protected:
    Commands() {
        register_firmware_commands(table);
        app->executor = runtime::shared_runtime().executor();
        app->states.manage(state);
    }
    std::string call(const std::string& name, Json args = Json::object()) {
        std::promise<std::string> answer;
        auto got = answer.get_future();
        app::handle_request(
            table, app,
            app::CommandRequest{name, std::move(args), app::Reply([&](Result<std::string> r) {
                                    answer.set_value(r ? *r : "error: " + r.message());
                                })});
        return got.get();
    }
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::shared_ptr<Firmware> state = std::make_shared<Firmware>(fw);
};

TEST_F(Commands, AnswerThePage) {
    server.set("/api/github/firmware/list", {200, R"({"releases":{"stable":[],"alpha":[]}})"});
    server.set("/fw/2.7.0/firmware-2.7.0.json", {200, R"({"version":"2.7.0","targets":[]})"});
    EXPECT_EQ(call("firmware_releases"), R"({"stable":[],"alpha":[]})");
    EXPECT_EQ(call("release_targets", {{"version", "v2.7.0"}}), "[]");
    EXPECT_TRUE(call("release_targets", Json::object()).starts_with("error: "));
    EXPECT_EQ(call("release_targets", {{"version", "2.7.1"}}),
              "error: HTTP status client error (404 Not Found) for url (" + server.base() +
                  "/fw/2.7.1/firmware-2.7.1.json)");
    // The hardware list never fails: nothing anywhere answers an empty list.
    EXPECT_EQ(call("hardware_list"), "[]");
}

// flash_start reads its request before the one-job guard: an unreadable one is refused with the
// reader's words and leaves the guard free; a readable one runs the job and answers its outcome.
TEST_F(Commands, FlashStartReadsItsRequestFirst) {
    auto env = std::make_shared<FlashEnv>();
    env->clock = runtime::shared_runtime().clock_ptr();
    env->firmware = state;
    env->discovery = std::make_shared<discovery::Discovery>();
    app->states.manage(env);
    const Json source = {{"kind", "file"}, {"path", "/nowhere/f.bin"}};
    EXPECT_EQ(
        call("flash_start",
             {{"req",
               {{"deviceKey", "k"}, {"source", source}, {"mode", "Full"}, {"backup", false}}}}),
        "error: invalid args `req` for command `flash_start`: unknown variant `Full`, "
        "expected `update` or `full`");
    EXPECT_FALSE(flash_running().load());
    EXPECT_EQ(
        call("flash_start",
             {{"req",
               {{"deviceKey", "k"}, {"source", source}, {"mode", "full"}, {"backup", false}}}}),
        "error: That radio is no longer connected. Plug it back in and try again.");
}

}  // namespace
}  // namespace vantrel::firmware
