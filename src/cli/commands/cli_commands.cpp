#include "cli/commands/cli_commands.h"

#include "cli/command_box.h"
#include "radio/radio.h"
#include "zozi/zozi.h"

namespace vantrel::cli {

void register_cli_commands(app::CommandTable& table) {
    table.async("run_command", &run_command_line, app::State<zozi::Zozi>{"zozi"},
                app::State<radio::Radio>{"radio"}, app::Arg<std::string>{"line"},
                app::Arg<bool>{"dryRun"});
}

}  // namespace vantrel::cli
