// `vantrel-dev conntest --data-dir DIR '<target json>' '<plan json>'`: connects to the radio,
// runs one connection test through the command table as the page does, printing each "connTest"
// event on stderr and the answer on stdout, then ends the application as the program does
// (disconnecting, saving the history). The test judges its packets by their delivery records, so
// it needs the radio's history, which opens in the data folder: without --data-dir the command
// is refused before anything is connected or sent (the history would otherwise open in a shared
// folder under the system's temporary folder).
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/fake_shell.h"
#include "dev_app.h"
#include "dev_command.h"
#include "json/json_parse.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "setup/setup.h"

namespace vantrel::dev {
namespace {

const char kConntestUsage[] =
    "--data-dir DIR '<target json>' '<plan json>'  (e.g. '{\"kind\":\"tcp\",\"host\":"
    "\"127.0.0.1\",\"port\":4403}' '{\"node\":1234,\"packets\":2,\"channel\":1}')\n"
    "runs one connection test through the command table, each step on stderr and the result\n"
    "on stdout; the radio's history opens in DIR, so the data folder is required";

int conntest(std::span<const std::string> args) {
    std::optional<std::filesystem::path> data_dir;
    std::size_t i = 0;
    if (args.size() >= 2 && args[0] == "--data-dir") {
        data_dir = args[1];
        i = 2;
    }
    if (!data_dir)
        return usage_error("conntest",
                           "a data folder is needed (--data-dir DIR): the test judges "
                           "its packets by the radio's history, kept there");
    if (args.size() != i + 2) return usage_error("conntest", "a target and a plan are needed");
    auto target = json::parse_json(args[i]);
    if (!target) return usage_error("conntest", "the target is no JSON: " + target.message());
    auto plan = json::parse_json(args[i + 1]);
    if (!plan) return usage_error("conntest", "the plan is no JSON: " + plan.message());

    auto shell = std::make_shared<app::FakeShell>(data_dir);
    shell->set_listener([](const app::FakeShell::Event& e) {
        if (e.name == "zozi" && e.payload.is_object() && e.payload.value("type", "") == "connTest")
            std::fprintf(stderr, "%s\n", e.text.c_str());
    });
    auto built = setup::setup_app(shell, runtime::shared_runtime().executor());
    if (!built) return failed("conntest", built.message());

    int status = 1;
    if (auto connected = call(*built, "connect", Json{{"target", std::move(*target)}});
        !connected) {
        (void)failed("conntest", connected.message());
    } else if (!wait_until_ready(*built)) {
        (void)failed("conntest", "The radio did not become ready within 30 s");
    } else {
        auto answer = call(*built, "connection_test", Json{{"plan", std::move(*plan)}});
        if (!answer) {
            (void)failed("conntest", answer.message());
        } else {
            std::printf("%s\n", answer->c_str());
            status = 0;
        }
    }
    setup::end_application(*built);
    return status;
}

VANTREL_DEV_COMMAND("conntest", kConntestUsage, conntest);

}  // namespace
}  // namespace vantrel::dev
