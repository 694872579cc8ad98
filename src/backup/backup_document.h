// A settings document already read into a value tree (from JSON or YAML text) turned into the
// device profile that every kind of backup reaches the restore plan as: the program's own
// backup document ("format": "vantrel-backup/1") or the Meshtastic configure document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::backup {

inline constexpr std::string_view kOwnBackupFormat = "vantrel-backup/1";

// Only a configure document fails: "config: ..." or "module_config: ..." with the section
// reader's message, and the unrecognised-file text for a value that holds none of its keys
// (not an object, or some other program's document). For a configure document, `named` (when
// given) becomes the fields its sections name (`named_fields` of "config" and "module_config",
// under "config" and "moduleConfig"); for the program's own backup, whose sections are whole,
// it becomes null.
Result<proto::DeviceProfile> read_backup_document(Json document, Json* named = nullptr);

// The keys of a document tree at every depth, each in camelCase, with `true` at the leaves:
// what a hand-written file names, including fields it sets to their defaults.
Json named_fields(const Json& tree);

// Every text value at any depth that begins with "base64:" loses those seven bytes; keys and
// other values are left alone.
void strip_base64_prefixes(Json& document);

// A text trimmed of Unicode white space (none when nothing is left), a number as the JSON
// writer renders it, nothing for any other value or an absent one.
std::optional<std::string> trimmed_text(const Json* value);

// The sections of a configure document by their JSON or schema names; "duplicate field `x`"
// when one section is given under both.
Result<proto::LocalConfig> local_config_from_json(const Json& value);
Result<proto::LocalModuleConfig> local_module_config_from_json(const Json& value);

}  // namespace vantrel::backup
