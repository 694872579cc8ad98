// Running statements: the run task of a script's startup lines, the executor of one block, the
// node lookups and conditions they need, and a channel's display name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/executor.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "script/engine.h"
#include "script/language.h"
#include "script/placeholders.h"
#include "script/records.h"
#include "util/result.h"

namespace vantrel::script {

struct BlockRun {
    std::string script_id;
    std::uint64_t token = 0;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<const ScriptProgram> program;  // keeps the statements alive
    std::shared_ptr<const PlaceholderMap> placeholders;
    std::shared_ptr<cli::SendLimit> limiter;
    Perms perms;
    bool fail_without_radio = false;
};

enum class BlockEnd { completed, stopped, failed, superseded };
struct BlockOutcome {
    BlockEnd end = BlockEnd::completed;
    std::optional<Error> error;  // failed
};

runtime::Task<BlockOutcome> run_script_block(std::shared_ptr<const BlockRun> run,
                                             const std::vector<ScriptStatement>& statements);
runtime::Task<void> script_run_task(std::shared_ptr<const BlockRun> run);

// The node a script names, from the radio's history first, else the connected radio's list.
runtime::Task<std::optional<NodeView>> node_json_view(Engine& engine,
                                                      std::shared_ptr<radio::Session> session,
                                                      NodeRef ref);
runtime::Task<bool> eval_condition(Engine& engine, std::shared_ptr<radio::Session> session,
                                   const ScriptCondition& condition, const PlaceholderMap& map);
// A channel's name as scripts see it: its own name, "Channel {}", or the preset's (LongFast).
std::string channel_display_name(const radio::RadioInfo& picture, std::uint32_t index);

}  // namespace vantrel::script
