// The channel options: they edit a copy of the eight slots, and every slot that ends up
// different from the radio's becomes one channel change.
#pragma once

#include "changes/change.h"
#include "cli/executor.h"

namespace vantrel::cli {

// The channel options' changes (links, add, delete, presets, --ch-set, enable and disable),
// appended to `out`; --ch-add moves `state.ch_index` to the new channel.
Status collect_channel_changes(const CliContext& context, const OptionMap& options, CliState& state,
                               changes::ChangeSet& out);

}  // namespace vantrel::cli
