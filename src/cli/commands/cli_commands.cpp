/*
 * Registers run_command, which joins the page's line and dry-run flag with the shared mesh and
 * radio, and passes along a callback that turns remote settings into an interface event.
 */
#include "cli/commands/cli_commands.h"

#include "app/shell.h"
#include "changes/remote_reply.h"
#include "cli/command_box.h"
#include "radio/radio.h"
#include "zozi/zozi.h"

namespace vantrel::cli {

void register_cli_commands(app::CommandTable& table) {
    table.async(
        "run_command",
        [](app::App& app, std::shared_ptr<zozi::Zozi> mesh, std::shared_ptr<radio::Radio> radio,
           std::string line, bool dry_run) {
            // A write to a remote node also sends "remote-settings", as the page's own do.
            auto tell = [shell = app.shell](const radio::RemoteSettings& known) {
                if (!shell) return;
                // Settings that can't be turned into text send no event; the callback returns
                // nothing, so the command's own answer doesn't change.
                if (auto text = changes::remote_settings_text(known); text.ok())
                    shell->emit("remote-settings", JsonText{std::move(*text)});
            };
            return run_command_line(std::move(mesh), std::move(radio), std::move(line), dry_run,
                                    std::move(tell));
        },
        app::AppHandle{}, app::State<zozi::Zozi>{"zozi"}, app::State<radio::Radio>{"radio"},
        app::Arg<std::string>{"line"}, app::Arg<bool>{"dryRun"});
}

}  // namespace vantrel::cli
