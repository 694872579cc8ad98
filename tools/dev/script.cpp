// `vantrel-dev script check FILE` parses a script file and prints what the parser made of it
// (each statement with its line, each trigger as its sentence), or the first fault.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "dev_command.h"
#include "script/describe.h"
#include "script/parse.h"

namespace vantrel::dev {
namespace {

const char kScriptUsage[] = "check FILE";

int run_script(std::span<const std::string> args) {
    if (args.size() != 2 || args[0] != "check") {
        std::fprintf(stderr, "vantrel-dev script: usage: %s\n", kScriptUsage);
        return 2;
    }
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vantrel-dev script: %s can't be opened\n", args[1].c_str());
        return 1;
    }
    // One byte past the parser's bound is enough for it to refuse the script.
    std::string source(script::kMaxScriptBytes + script::kMaxLineBytes + 2, '\0');
    in.read(source.data(), static_cast<std::streamsize>(source.size()));
    source.resize(static_cast<std::size_t>(in.gcount()));
    const auto parsed = script::parse_script(source);
    if (const auto* error = std::get_if<script::ScriptParseError>(&parsed)) {
        std::fprintf(stderr, "%s\n", error->text().c_str());
        return 1;
    }
    std::fputs(script::dump_program(std::get<script::ScriptProgram>(parsed)).c_str(), stdout);
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("script", kScriptUsage, run_script);

}  // namespace vantrel::dev
