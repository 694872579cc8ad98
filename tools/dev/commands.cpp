// `vantrel-dev commands`: every command the page can call, one a line, as the setup step
// registers them: its name, then the keys of its argument object separated by spaces (the
// browser checks compare the page's table of commands with this list). `vantrel-dev
// delivery-kinds`: the text of every delivery event kind, one a line, for the same check of the
// page's `DeliveryEventKind`.
#include <cstdio>
#include <memory>
#include <string>

#include "app/fake_shell.h"
#include "delivery/delivery.h"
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

VANTREL_DEV_COMMAND("commands",
                    "\nlists every command the page can call, each with the keys of its arguments",
                    list_commands);

int list_delivery_kinds(std::span<const std::string> args) {
    if (!args.empty()) return usage_error("delivery-kinds", "it takes no arguments");
    for (const delivery::DeliveryKind kind : delivery::kDeliveryKinds) {
        const std::string_view text = delivery::delivery_kind_text(kind);
        std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    }
    std::fflush(stdout);
    return 0;
}

VANTREL_DEV_COMMAND("delivery-kinds", "\nlists the kinds of delivery event the core writes",
                    list_delivery_kinds);

}  // namespace
}  // namespace vantrel::dev
