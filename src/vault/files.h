// File helpers of the storage folder: bounded whole-file reads that never follow a link or
// block on a special file, fresh private writes, atomic replacement through a uniquely named
// temporary sibling, private folders and the folder lock. Errors are sentences naming the
// file; the file system's own text is the logged cause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::vault {

enum class FileAction { read, write, replace, remove, create_folder, lock };

// "Couldn't read /a/b: it is a folder": the action, the path and, where errno says something a
// person understands, the reason.
Error file_error(FileAction action, int err, const std::filesystem::path& path);

enum class Links {
    refuse,  // a symbolic link at the path itself is an error (files the program keeps)
    follow,  // files a person names (on a command line, in the page)
};

// The whole regular file; nullopt when it does not exist. A file larger than `max_size`, one
// that is not a regular file, or (by default) a symbolic link is refused with a sentence naming
// it; the size is checked before anything is allocated, and nothing blocks on a FIFO.
Result<std::optional<Bytes>> read_whole_file(const std::filesystem::path& path,
                                             std::uint64_t max_size, Links links = Links::refuse);

// Memory for the rest of a file that `read_file_into` reads: `size` writable bytes, or nullptr
// when there is no memory for them. What it returns stays the caller's, also on failure.
using Placement = std::function<std::uint8_t*(std::size_t size)>;

// How much of the rest `read_file_into` has read so far, told after each piece.
using ReadProgress = std::function<void(std::uint64_t read)>;

// A file the program keeps, read with the checks of read_whole_file without a buffer of its own:
// its first `head.size()` bytes into `head`, the rest straight into memory from `place` (asked
// only when there is a rest, after `head` is read), in pieces told to `progress`. Returns the
// number of bytes read (less than the file's length if it was cut short meanwhile; bytes it
// gained after opening are not read); nullopt when the file doesn't exist.
Result<std::optional<std::uint64_t>> read_file_into(const std::filesystem::path& path,
                                                    std::uint64_t max_size,
                                                    std::span<std::uint8_t> head,
                                                    const Placement& place,
                                                    const ReadProgress& progress = {});

// Every function here refuses a path holding a NUL character, which the system would cut short.

// Writes `data` to a new file at `path` (mode 0600) and flushes it. Whatever was at the path
// before (a file, a link, a FIFO) is removed first, never written through; a folder there is
// an error.
Status write_flushed_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Replaces `target`: writes a fresh temporary sibling with a short unique name
// (".vantrel.k3Xq9b" and the extension of `temporary`, so that a valid name of any length
// still has room for it), flushes it, renames it over the target and flushes the folder.
// A folder at the target is refused. With Links::refuse (a file the program keeps) anything
// else there is renamed over, never written through. With Links::follow (a file a person
// names) a symbolic link is followed to the file it names, and what is there must be a regular
// file with no other names (hard links): a FIFO, device or socket is refused; the file keeps
// the permissions it has (a new one is 0600), and no other file's mode is touched. A program's
// file is 0600. A failed write keeps the target and removes the temporary; a failed rename
// keeps the target and leaves the temporary. Every error names `target`, never the temporary.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::span<const std::uint8_t> data, Links links = Links::refuse);

// Removes the temporaries that replace_file leaves in `folder` when the process ends between
// writing one and renaming it (".vantrel.k3Xq9b.tmp"): a stale copy of a sealed file, under
// whatever key sealed it. Nothing may be replacing a file in `folder` meanwhile. Failures are
// ignored (the next open tries again).
void remove_stale_temporaries(const std::filesystem::path& folder);

// --- files a person names (a text saved from the page) ---

// Replaced as replace_file does with Links::follow (the permissions kept, a new file private
// through the umask), except that every failure
// reads "Couldn't save {target}: " and what was wrong ("permission was denied"), the system's
// own text being the logged cause. No folder is created.
Status save_users_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);
// The same, for a file written as it is made (a long export): `produce` hands its pieces to the
// sink in order, and a failure of either (a full disk, the producer's own) leaves the target as
// it was and removes the temporary.
using FileSink = std::function<Status(std::span<const std::uint8_t>)>;
using FileProducer = std::function<Status(const FileSink&)>;
Status save_users_file(const std::filesystem::path& target, const FileProducer& produce);

// A file a person chose on the page is named by its whole path, as the page always sends it: a
// relative path would be written beside wherever the program was started. "Couldn't save
// {path}: give its whole path, starting with /".
Status check_chosen_path(const std::filesystem::path& path);

// What replace_file with Links::follow would refuse about `target` before writing a byte (a
// NUL in it, a folder or a file that can't be replaced there, a missing folder), in its words:
// a command that gathers what it writes first refuses such a path at once.
Status check_replace_target(const std::filesystem::path& target);

// Renames `from` over `to`, then flushes the folder.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (renames, creations); failures are ignored.
void flush_folder(const std::filesystem::path& folder);

// Creates `folder` and any missing parents with mode 0700. An existing `folder` must be a folder
// of this user, and is tightened to 0700; one of another user is refused. Existing parents are
// left as they are.
Status create_private_folders(const std::filesystem::path& folder);

// `path` with its extension replaced (or appended when it has none).
std::filesystem::path with_extension(const std::filesystem::path& path,
                                     const std::string& extension);

// An exclusive advisory lock on `folder` (flock on its "storage.lock"), held while the returned
// handle lives. Within one process the handles of one folder share the lock; another process
// holding it gives a sentence saying so.
class FolderLock;
Result<std::shared_ptr<FolderLock>> lock_folder(const std::filesystem::path& folder);

}  // namespace vantrel::vault
