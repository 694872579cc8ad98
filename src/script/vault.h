// The script vault: "scripts.vault" in the storage folder, a sealed compact JSON array of the
// stored records. Loaded once per run (the enabled scripts are resumed then), written whole
// after every change.
#pragma once

#include <string_view>

#include "script/engine.h"
#include "script/records.h"
#include "util/result.h"

namespace vantrel::script {

inline constexpr std::string_view kVaultFileName = "scripts.vault";

// Reads "scripts.vault" once per run and resumes the enabled scripts; nothing once loaded.
Status load_and_resume_scripts(Engine& engine);
Status write_script_vault(Engine& engine);
Result<ScriptDef> put_script_def(Engine& engine, ScriptDef def);
// After a wipe of the storage: every record, log and error is forgotten (the scripts are
// stopped first), and the next load reads the new storage.
void forget_scripts(Engine& engine);

}  // namespace vantrel::script
