// File helpers of the storage folder: whole-file reads with a size bound, flushed writes and
// atomic replacement through a temporary sibling. Errors carry the file system's own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::vault {

// The file system's error text for an errno value.
Error file_error(int err, const std::filesystem::path& path);

// The whole file; nullopt when it does not exist. Files larger than `max_size` are refused with
// the file system's "too large" text, and `*too_large` (when given) is set.
Result<std::optional<Bytes>> read_whole_file(const std::filesystem::path& path,
                                             std::uint64_t max_size, bool* too_large = nullptr);

// Creates or truncates `path` (mode 0600), writes `data` and flushes it to stable storage.
// A failed flush is a failed write.
Status write_flushed_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Replaces `target` by writing `temporary`, flushing it and renaming it over the target; then
// flushes the folder so the rename itself is durable. A failed write keeps the target.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::span<const std::uint8_t> data);

// Renames `from` over `to`, then flushes the folder.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (renames, creations); failures are ignored.
void flush_folder(const std::filesystem::path& folder);

// Creates `folder` and any missing parents; folders it creates are 0700.
Status create_private_folders(const std::filesystem::path& folder);

// `path` with its extension replaced (or appended when it has none).
std::filesystem::path with_extension(const std::filesystem::path& path,
                                     const std::string& extension);

}  // namespace vantrel::vault
