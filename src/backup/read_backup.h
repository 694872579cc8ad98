// What restoring a backup or configure file would change: its owner, channel count and
// sections, the restore plan against the destination, and the command lines that restore it
// with the Meshtastic command-line client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changes/change.h"
#include "json/json_fwd.h"
#include "radio/admin_request.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::backup {

// Settings files are small; a larger one is refused before it is read.
inline constexpr std::uint64_t kMaxBackupFileBytes = 16u << 20;

// Whether a restore plan changes the canned messages or the ringtone, which the plan can't
// compare with the destination by itself.
bool plan_has_extras(const changes::ChangeSet& changes);
// Drops the canned-message and ringtone changes whose texts the destination already holds
// (an absent text counts as empty).
void drop_held_extras(changes::ChangeSet& changes, const radio::RadioExtras& held);

// "meshtastic --configure NAME" with only the file's name; for "NAME.age" first the age line
// that decrypts it. A given `dest` is always written as --dest '!xxxxxxxx'.
std::vector<std::string> restore_cli_lines(const std::filesystem::path& path,
                                           std::optional<std::uint32_t> dest);

// The answer of read_backup, keys in the order owner, channels, sections, changes, cli.
runtime::Task<Result<JsonText>> read_backup(std::shared_ptr<radio::Radio> radio, std::string path,
                                            std::optional<std::string> passphrase,
                                            std::optional<std::uint32_t> dest);

}  // namespace vantrel::backup
