// The dry run: what a script would do, block by block, with sample values in its placeholders,
// conditions judged on the live radio, and the executor's own account of its command lines.
// It starts nothing, stores nothing and transmits nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "script/engine.h"
#include "script/language.h"
#include "script/records.h"

namespace vantrel::script {

// "battery of !0000002a below 20% and not (the time is between 22:00 and 06:00)".
std::string describe_condition(const ScriptCondition& condition);
// The reply's entries: what the script would do, with sample values and live conditions.
runtime::Task<std::vector<ScriptLogEntry>> script_dry_run(std::shared_ptr<Engine> engine,
                                                          std::string source, Perms perms);

}  // namespace vantrel::script
