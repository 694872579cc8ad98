// A settings file handed to the program, recognised from its bytes alone and read into one
// device profile: the configure YAML document, its JSON form, the program's own backup
// document, or a binary device profile, each plain or in the age format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::backup {

inline constexpr std::string_view kEncryptedBackupText =
    "This backup is encrypted: enter its passphrase";
inline constexpr std::string_view kUnrecognisedFileText =
    "Not a Meshtastic config file Vantrel recognises";
inline constexpr std::string_view kInvalidYamlPrefix = "Not a valid config file: ";

// An empty passphrase is a passphrase. A pure function: it reads no file and keeps nothing.
// `named`, when given, becomes the fields a configure document's sections name (see
// `read_backup_document`), each leaf the line its key stands on where the text shows it, or
// null for a file whose sections are whole (the program's own backup document, a binary
// profile). A configure document is checked whole first: a key it doesn't have, a value its
// setting can't take, an owner name with nothing to see are refused with their line, field and
// what is wrong, in our words; an enumeration number our tables lack is left for
// `backup_to_changes` to judge against the destination.
Result<proto::DeviceProfile> open_backup_file(std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& passphrase,
                                              Json* named = nullptr);

}  // namespace vantrel::backup
