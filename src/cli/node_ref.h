// Node references in command lines and script lines: "^all", "!a3f2c19e", "0xa3f2c19e", a
// decimal node number, or eight bare hexadecimal digits.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/ports.h"
#include "util/result.h"

namespace vantrel::cli {

using proto::kBroadcastNode;

// The node number (0xFFFFFFFF for "^all"), or "{} isn't a node ID (like !a3f2c19e)" with the
// trimmed text.
Result<std::uint32_t> parse_destination(std::string_view text);

}  // namespace vantrel::cli
