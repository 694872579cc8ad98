// What a finished flash gives back: the settings backup it took, the version the radio came
// back with and a note for the user, and its JSON for the page.
#pragma once

#include <optional>
#include <string>

#include "json/json_fwd.h"

namespace vantrel::firmware {

struct FlashOutcome {
    std::optional<std::string> backup_path;
    std::optional<std::string> verified_version;
    std::optional<std::string> note;
};

// {"backupPath", "verifiedVersion", "note"}, each text or null.
JsonText flash_outcome_json(const FlashOutcome& outcome);

}  // namespace vantrel::firmware
