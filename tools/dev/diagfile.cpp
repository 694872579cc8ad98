// `vantrel-dev diagfile check FILE`: reads a diagnostic file as diag_compare does and prints it
// again as the program writes it, or the error the page would show.
// `vantrel-dev diagfile compare MINE THEIRS`: compares two saved files, MINE standing for the
// own radio's fresh document, and prints the comparison the page gets. (A file of the connected
// radio comes from the diag_export command, through the dev host.)
#include <cstdio>
#include <string>

#include "dev_command.h"
#include "diagnostics/diag_compare.h"
#include "diagnostics/diag_file.h"

namespace vantrel::dev {
namespace {

const char kDiagfileUsage[] =
    "check FILE | compare MINE THEIRS\n"
    "check reads a diagnostic file as the comparison does and writes it out again (or prints\n"
    "its error); compare prints the comparison of two saved files";

int diagfile(std::span<const std::string> args) {
    const bool check = args.size() == 2 && args[0] == "check";
    const bool compare = args.size() == 3 && args[0] == "compare";
    if (!check && !compare) {
        std::fprintf(stderr, "usage: vantrel-dev diagfile %s\n", kDiagfileUsage);
        return 2;
    }
    auto first = diagnostics::read_diag_file(args[1]);
    if (!first) {
        std::fprintf(stderr, "vantrel-dev diagfile: %s\n", first.message().c_str());
        return 1;
    }
    if (check) {
        std::printf("%s\n", diagnostics::diag_file_to_json(*first).c_str());
        return 0;
    }
    auto second = diagnostics::read_diag_file(args[2]);
    if (!second) {
        std::fprintf(stderr, "vantrel-dev diagfile: %s\n", second.message().c_str());
        return 1;
    }
    const auto comparison = diagnostics::diag_compare_configs(*first, *second);
    std::printf("%s\n", diagnostics::comparison_to_json(comparison).c_str());
    return 0;
}

VANTREL_DEV_COMMAND("diagfile", kDiagfileUsage, diagfile);

}  // namespace
}  // namespace vantrel::dev
