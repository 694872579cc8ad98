// The reply of a remote read as compact JSON text, its keys in the record's order: "node",
// "owner", "metadata", "config", "moduleConfig", "channels".
#pragma once

#include <string>

#include "radio/remote_settings.h"
#include "util/result.h"

namespace vantrel::changes {

// Fails with "Invalid variant N" for a number outside the schema (a board type, a role).
Result<std::string> remote_settings_text(const radio::RemoteSettings& settings);

}  // namespace vantrel::changes
