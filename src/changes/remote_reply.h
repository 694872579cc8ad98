// The reply of a remote read as compact JSON text, its keys in the record's order: "node",
// "owner", "metadata", "config", "moduleConfig", "channels".
#pragma once

#include <string>

#include "radio/remote_settings.h"
#include "util/result.h"

namespace vantrel::changes {

// A number outside the schema (a newer board type, a channel role) is written as the number.
Result<std::string> remote_settings_text(const radio::RemoteSettings& settings);

}  // namespace vantrel::changes
