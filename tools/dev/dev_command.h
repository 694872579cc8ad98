// Subcommands of `vantrel-dev`, the developer's command for checking parts of the core by hand.
// Each source file registers its own with VANTREL_DEV_COMMAND.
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

}  // namespace vantrel::dev

#define VANTREL_DEV_CONCAT2(a, b) a##b
#define VANTREL_DEV_CONCAT(a, b) VANTREL_DEV_CONCAT2(a, b)
#define VANTREL_DEV_COMMAND(name, usage, fn)                                                      \
    static const ::vantrel::dev::CommandRegistration VANTREL_DEV_CONCAT(dev_command_, __LINE__) { \
        name, usage, fn                                                                           \
    }
