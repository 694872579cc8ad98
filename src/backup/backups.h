// Settings backups in the per-user backups folder (written, listed, deleted) and the settings
// export to a file the user chose. Backups are the configure YAML document, plain or in the age
// format; the export is that document or a binary device profile, plain or in the age format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age.h"
#include "radio/admin_request.h"
#include "radio/radio_info.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"
#include "util/secure.h"

namespace vantrel::backup {

inline constexpr std::string_view kIncompleteConfigText =
    "the radio didn't send its full configuration";
inline constexpr std::string_view kNotABackupText = "Not a backup";

struct BackupEntry {
    std::string path;
    std::string name;
    std::string node;  // "!" and the name up to its first "-"
    std::uint64_t created = 0;
    bool encrypted = false;

    friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// "0000002a-999.yaml", "radio-5.yaml.age": the own node number (or "radio"), the Unix seconds.
std::string backup_file_name(std::optional<std::uint32_t> own_node, std::uint64_t seconds,
                             bool encrypted);
// The entry of a backups-folder name; none when the name doesn't parse.
std::optional<BackupEntry> parse_backup_entry(const std::filesystem::path& path);

// Whole seconds since the Unix epoch of the clock's time; 0 before the epoch.
std::uint64_t unix_seconds(const runtime::Clock& clock);

// Writes the picture's settings as a backup into `folder` (created 0700 with its parents) as a
// 0600 file through a temporary sibling, so a failed write leaves no partial backup. `folder`
// is none when the per-user data folder can't be named; nothing is then written anywhere.
// An empty passphrase means a plain backup. Gives the file's path. `work_factor` is scrypt's for
// an encrypted one (every file names its own, so it opens at any); only tests pass another.
Result<std::filesystem::path> write_settings_backup(
    const std::optional<std::filesystem::path>& folder, const radio::RadioInfo& picture,
    const std::optional<std::string>& canned_messages, const std::optional<std::string>& ringtone,
    const std::optional<std::string>& passphrase, std::uint64_t seconds,
    int work_factor = kAgeWorkFactor);

// The sentence that says which of the radio's canned messages and ringtone were asked for and
// not read, so that `document` ("the backup") leaves them out; none when nothing is missing.
std::optional<std::string> unread_extras_text(const radio::RadioExtras& extras,
                                              std::string_view document);

struct WrittenBackup {
    std::filesystem::path path;
    std::optional<std::string> left_out;  // unread_extras_text of the radio's extras
};

// A backup of the connected radio's current picture.
runtime::Task<Result<WrittenBackup>> backup_radio_settings(
    std::shared_ptr<radio::Session> session, std::optional<std::filesystem::path> folder,
    std::optional<std::string> passphrase, std::uint64_t seconds, int work_factor = kAgeWorkFactor);

// The folder's backups, newest first (equal times keep the listing's order); a missing or
// unreadable folder lists nothing.
std::vector<BackupEntry> list_backups(const std::optional<std::filesystem::path>& folder);
// The compact JSON array of the entries, keys in the order path, name, node, created, encrypted.
std::string backup_entries_json(const std::vector<BackupEntry>& entries);

// Removes one backup by its plain file name; "Not a backup" for a name with "/", "\" or ":"
// or one beginning with ".".
Status delete_backup(const std::optional<std::filesystem::path>& folder, const std::string& name);

// What an export holds: the configure YAML document ("yaml") or the protobuf device profile
// ("binary").
enum class ExportFormat { yaml, binary };
std::optional<ExportFormat> parse_export_format(std::string_view name);

// The export's file contents in `format`; a non-empty passphrase wraps them in the age format
// (at `work_factor`, as for a backup).
Result<Bytes> export_bytes(const proto::DeviceProfile& profile, ExportFormat format,
                           const std::optional<std::string>& passphrase,
                           int work_factor = kAgeWorkFactor);
// Writes the export of the connected radio's current picture to `path` (0600, through a
// temporary sibling; no folder is created).
runtime::Task<Status> export_settings(std::shared_ptr<radio::Session> session,
                                      std::filesystem::path path, ExportFormat format,
                                      std::optional<std::string> passphrase,
                                      int work_factor = kAgeWorkFactor);

}  // namespace vantrel::backup
