// The option families of the executor in their fixed order. Each family names the options it
// serves and runs when at least one of them was given; the options of a family still to come
// are answered with a clear "not yet" text until it lands.
#pragma once

#include <string_view>
#include <vector>

#include "cli/executor.h"
#include "proto/codec.h"

namespace vantrel::cli {

using FamilyRun = runtime::Task<Status> (*)(const CliContext& context, const OptionMap& options,
                                            CliState& state);

struct CliFamily {
    std::string_view name;
    std::vector<std::string_view> options;  // every option the family answers to
    // Of a family that runs, the options not built yet; without `run`, every option is.
    std::vector<std::string_view> pending = {};
    FamilyRun run = nullptr;
    // A step between the families that runs whatever was given, deciding for itself (the
    // configuration step's remote read, the picture refresh, the confirmation of changes).
    bool always = false;
};

const std::vector<CliFamily>& cli_families();

// "Vantrel's command line can't run --{} yet".
Error not_yet_error(std::string_view option);

// Sends one admin message to the remote node (--dest) or the own radio, no answer wanted.
runtime::Task<Status> send_admin(const CliContext& context, const CliState& state,
                                 proto::AdminMessage message);

}  // namespace vantrel::cli
