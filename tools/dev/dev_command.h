// Subcommands of `vantrel-dev`, the developer's command for checking parts of the core by hand.
// Each source file registers its own with VANTREL_DEV_COMMAND. The sources are compiled in batches,
// so their file-local names must differ (a command's usage text is named after the command).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel::dev {

// Returns the process exit status; prints results to stdout and errors to stderr.
using CommandFn = int (*)(std::span<const std::string> args);

struct CommandRegistration {
    CommandRegistration(std::string_view name, std::string_view usage, CommandFn fn);
};

// The failure lines every subcommand shares; each returns the exit status to give.
// "vantrel-dev COMMAND: MESSAGE" and the usage line COMMAND registered, on stderr; returns 2.
int usage_error(std::string_view command, const std::string& message);
// "vantrel-dev COMMAND: MESSAGE" on stderr; returns 1.
int failed(std::string_view command, const std::string& message);
// "error: TEXT" on stdout, as the firmware commands report a failure; returns 1.
int print_error(const std::string& text);

}  // namespace vantrel::dev

#define VANTREL_DEV_CONCAT2(a, b) a##b
#define VANTREL_DEV_CONCAT(a, b) VANTREL_DEV_CONCAT2(a, b)
#define VANTREL_DEV_COMMAND(name, usage, fn)                                           \
    static const ::vantrel::dev::CommandRegistration VANTREL_DEV_CONCAT(dev_command_,  \
                                                                        __COUNTER__) { \
        name, usage, fn                                                                \
    }
