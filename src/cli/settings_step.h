// The configuration step of the executor: the settings to start from (a remote node's, read
// over the mesh, or the connected radio's), --set-time, then every settings option collected
// into one change list in a fixed order, which a dry run shows as "Would run:" lines and a live
// run writes in one settings transaction.
#pragma once

#include "changes/change.h"
#include "cli/executor.h"
#include "radio/admin_request.h"

namespace vantrel::cli {

// The options the step answers to: the settings options but the node-list ones, the clock and
// the position fields. It runs for every command line: --get and --info read a remote node's
// settings through it too.
std::vector<std::string_view> settings_step_options();

runtime::Task<Status> settings_step(const CliContext& context, const OptionMap& options,
                                    CliState& state);

// The change list of the options, in the step's order, against `state.current`; lines of the
// options (warnings, the position fields, new channel indexes) go to the sink. With `held`, the
// destination's canned messages and ringtone, a settings file's equal texts are left out.
Result<changes::ChangeSet> collect_setting_changes(const CliContext& context,
                                                   const OptionMap& options, CliState& state,
                                                   const radio::RadioExtras* held = nullptr);

}  // namespace vantrel::cli
