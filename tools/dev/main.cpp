/*
 * Keeps the vantrel-dev commands in one table sorted by name and runs the one that the first
 * argument names. CommandRegistration objects fill the table, so a command has to be registered
 * before main looks it up; main then passes it the remaining arguments and returns its result as
 * the exit code. Commands report through the shared helpers, which print a message and return the
 * exit code in one call: 2 from usage_error, 1 from failed and print_error. The help and
 * usage_error read the same usage strings, whose first line holds the arguments.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dev_command.h"
#include "log/log.h"
#include "platform/crash_dumps.h"

namespace vantrel::dev {
namespace {

struct Entry {
    std::string usage;
    CommandFn fn;
};

// The table is a local static, built on first use, so registrations from different source files
// can run in any order. std::less<> lets find take a string_view without building a string.
std::map<std::string, Entry, std::less<>>& registry() {
    static std::map<std::string, Entry, std::less<>> commands;
    return commands;
}

}  // namespace

CommandRegistration::CommandRegistration(std::string_view name, std::string_view usage,
                                         CommandFn fn) {
    // emplace keeps the existing entry, so a second registration under the same name has no
    // effect.
    registry().emplace(std::string(name), Entry{std::string(usage), fn});
}

int usage_error(std::string_view command, const std::string& message) {
    const auto it = registry().find(command);
    // The arguments' line; `vantrel-dev help` says what the command does.
    std::string usage = it == registry().end() ? "" : it->second.usage;
    // Without a line break find gives npos, and substr then keeps the whole text.
    usage = usage.substr(0, usage.find('\n'));
    std::fprintf(stderr, "vantrel-dev %.*s: %s\nusage: vantrel-dev %.*s %s\n",
                 static_cast<int>(command.size()), command.data(), message.c_str(),
                 static_cast<int>(command.size()), command.data(), usage.c_str());
    return 2;
}

int failed(std::string_view command, const std::string& message) {
    std::fprintf(stderr, "vantrel-dev %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                 message.c_str());
    return 1;
}

int print_error(const std::string& text) {
    std::printf("error: %s\n", text.c_str());
    return 1;
}

}  // namespace vantrel::dev

int main(int argc, char** argv) {
    using namespace vantrel::dev;
    // Its commands take passphrases and open sealed files.
    if (auto off = vantrel::platform::disable_crash_dumps(); !off)
        std::fprintf(stderr, "%s (%s)\n", off.message().c_str(), off.error().cause.c_str());
    vantrel::log::init_from_env();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help") {
        std::fputs(
            "usage: vantrel-dev COMMAND ...\n"
            "Checks each part of the core by hand. A target is a connection target as JSON:\n"
            "'{\"kind\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":4403}' (radiosim), "
            "'{\"kind\":\"serial\",\"port\":\"/dev/ttyUSB0\"}'.\n",
            stdout);
        // Each command's arguments, then what it does, indented.
        for (const auto& [name, entry] : registry()) {
            // These views point into the registry's strings, which stay unchanged while the help
            // is printed.
            const std::string_view usage = entry.usage;
            const auto end = usage.find('\n');
            const std::string_view args = usage.substr(0, end);
            std::printf("  %s%s%.*s\n", name.c_str(), args.empty() ? "" : " ",
                        static_cast<int>(args.size()), args.data());
            // at stands on the line break before the line to print. For "A\nB\nC" it is 1, then 3,
            // printing B and C; a usage of one line starts at npos and skips the loop.
            for (std::size_t at = end; at != std::string_view::npos;) {
                const auto next = usage.find('\n', at + 1);
                const auto line =
                    usage.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                        : next - at - 1);
                std::printf("      %.*s\n", static_cast<int>(line.size()), line.data());
                at = next;
            }
        }
        // Asked-for help succeeds with 0; a call without a command prints the same text but
        // returns 2.
        return args.empty() ? 2 : 0;
    }
    const auto it = registry().find(args[0]);
    if (it == registry().end()) {
        std::fprintf(stderr, "vantrel-dev: unknown command %s\n", args[0].c_str());
        return 2;
    }
    // The command name is cut off, so a command's args[0] is its own first argument.
    return it->second.fn(std::span<const std::string>(args).subspan(1));
}
