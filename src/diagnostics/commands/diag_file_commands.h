// The interface commands of the diagnostic file: diag_export saves the connected radio's
// document about a node, diag_compare sets the other person's file beside a fresh one.
#pragma once

#include "app/dispatcher.h"

namespace vantrel::diagnostics {

// Both take "zozi" and "radio".
void register_diag_file_commands(app::CommandTable& table);

}  // namespace vantrel::diagnostics
