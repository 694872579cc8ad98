// The families that show what the radio holds: --get, the node table, the channel and contact
// links, the settings export; and the confirmation request that closes settings changes.
#pragma once

#include "cli/executor.h"

namespace vantrel::cli {

// --get: one "name: value" line per occurrence, from the settings the configuration step holds.
Status get_lines(const CliContext& context, const OptionMap& options, const CliState& state);
// --nodes: the node table, most recently heard first.
void node_table_lines(const CliContext& context, const CliState& state);
// --qr and --qr-all, then --contact-qr.
Status link_lines(const CliContext& context, const OptionMap& options, const CliState& state);

// --export-config with --export-format.
runtime::Task<Status> export_family(const CliContext& context, const OptionMap& options,
                                    CliState& state);

// After --support: asks the connected radio for its owner once settings were written to it,
// and warns when it does not answer within 10 seconds.
runtime::Task<Status> confirm_changes(const CliContext& context, const OptionMap& options,
                                      CliState& state);

}  // namespace vantrel::cli
