// Saving a file a person names (a text from the page) with the storage folder's one writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.h"

namespace vantrel::vault {

// Replaced as replace_file does with Links::follow, except that the file keeps the permissions
// of the one it replaces (a new file gets what the umask gives) and every failure reads
// "Couldn't save {target}: " and the system's own words ("Permission denied (os error 13)").
// No folder is created.
Status save_users_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);

}  // namespace vantrel::vault
