// The per-user data folder: $XDG_DATA_HOME/vantrel, else ~/.local/share/vantrel. Never a shared
// temporary folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace vantrel::app {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// From XDG_DATA_HOME (only when absolute), else HOME (only when absolute); nothing otherwise.
std::optional<std::filesystem::path> resolve_data_dir(const EnvLookup& env);
// resolve_data_dir from the process environment, with the account's home folder as the last
// resort for HOME.
std::optional<std::filesystem::path> resolve_data_dir();

// Creates the folder (and missing parents) with mode 0700 for the folders it creates.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vantrel::app
