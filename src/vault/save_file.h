// Saving a file a person names (a text from the page) with the storage folder's one writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.h"

namespace vantrel::vault {

// Replaced as replace_file does with Links::follow, except that the file keeps the permissions
// of the one it replaces (a new file is private, 0600, as every export is) and every failure
// reads "Couldn't save {target}: " and what was wrong ("permission was denied"), the system's
// own text being the logged cause. No folder is created.
Status save_users_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// A file a person chose on the page is named by its whole path, as the page always sends it: a
// relative path would be written beside wherever the program was started. "Couldn't save
// {path}: give its whole path, starting with /".
Status check_chosen_path(const std::filesystem::path& path);

// What replace_file with Links::follow would refuse about `target` before writing a byte (a
// NUL in it, a folder or a file that can't be replaced there, a missing folder), in its words:
// a command that gathers what it writes first refuses such a path at once.
Status check_replace_target(const std::filesystem::path& target);

}  // namespace vantrel::vault
