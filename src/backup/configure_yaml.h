// The configure YAML document: a device profile as the text that "--configure" reads and
// "--export-config" writes.
#pragma once

#include <string>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::backup {

inline constexpr std::string_view kConfigureYamlFirstLine = "# start of Meshtastic configure yaml";
// The second line of the program's own documents: their sections are whole, a setting left out
// is at its default (and a module section left out holds only defaults), so reading one back
// restores exactly what was written. A file without it changes only the fields it names.
inline constexpr std::string_view kWholeSectionsLine =
    "# written by Vantrel: every section is whole, settings left out are at their defaults";

// The first line and the whole-sections line, then the profile's document tree in block style.
// Fails when a section holds an enumeration number the schema doesn't name, or a text that isn't
// UTF-8.
Result<std::string> write_configure_yaml(const proto::DeviceProfile& profile);

// A value tree as block-style YAML: two-space indentation, keys in the tree's (byte) order, no
// line wrapping, non-ASCII text as it is. Our own emitter because the layout must be exact.
std::string yaml_block_text(const Json& value);

}  // namespace vantrel::backup
