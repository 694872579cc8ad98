// The configure YAML document: a device profile as the text that "--configure" reads and
// "--export-config" writes.
#pragma once

#include <string>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::backup {

inline constexpr std::string_view kConfigureYamlFirstLine = "# start of Meshtastic configure yaml";
// The second line of the program's own documents, for the people who read them. Like every
// configure file, one changes only the settings it names; ours name every setting of each
// section they hold, defaults included, so that reading one back restores it exactly.
inline constexpr std::string_view kExportNoteLine =
    "# written by Vantrel: every setting of each section is listed, defaults included";

// The first line and the note line, then the profile's document tree in block style.
// An enumeration number the schema doesn't name is written as the number. Fails for a text
// that isn't UTF-8.
Result<std::string> write_configure_yaml(const proto::DeviceProfile& profile);

// A value tree as block-style YAML: two-space indentation, keys in the tree's (byte) order, no
// line wrapping, non-ASCII text as it is. Our own emitter because the layout must be exact.
std::string yaml_block_text(const Json& value);

}  // namespace vantrel::backup
