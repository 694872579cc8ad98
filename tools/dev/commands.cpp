// `vantrel-dev commands`: every command the page can call, one a line, as the setup step
// registers them: its name, then the keys of its argument object separated by spaces (the
// browser checks compare the page's table of commands with this list).
#include <cstdio>
#include <memory>
#include <string>

#include "app/fake_shell.h"
#include "dev_command.h"
#include "runtime/runtime.h"
#include "setup/setup.h"

namespace vantrel::dev {
namespace {

int list_commands(std::span<const std::string> args) {
    if (!args.empty()) {
        std::fputs("usage: vantrel-dev commands\n", stderr);
        return 2;
    }
    // No data folder: the storage stays closed and nothing is written.
    auto built =
        setup::setup_app(std::make_shared<app::FakeShell>(), runtime::shared_runtime().executor());
    if (!built) {
        std::fprintf(stderr, "vantrel-dev commands: %s\n", built.message().c_str());
        return 1;
    }
    for (std::string_view name : built->commands->names()) {
        std::string line(name);
        for (const std::string& key : built->commands->find(name)->arg_keys) line += " " + key;
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    return 0;
}

VANTREL_DEV_COMMAND("commands", "", list_commands);

}  // namespace
}  // namespace vantrel::dev
