// The option families of the executor in their fixed order. Each family names the options it
// serves and runs when at least one of them was given; the options of a family still to come
// are answered with a clear "not yet" text until it lands.
#pragma once

#include <string_view>
#include <vector>

#include "cli/executor.h"

namespace vantrel::cli {

using FamilyRun = runtime::Task<Status> (*)(const CliContext& context, const OptionMap& options,
                                            CliState& state);

struct CliFamily {
    std::string_view name;
    std::vector<std::string_view> options;  // every option the family answers to
    std::vector<std::string_view> pending;  // those of them not built yet
    FamilyRun run = nullptr;                // null while every option is pending
};

const std::vector<CliFamily>& cli_families();

// "Vantrel's command line can't run --{} yet".
Error not_yet_error(std::string_view option);

}  // namespace vantrel::cli
