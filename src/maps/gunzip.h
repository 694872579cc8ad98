// Inflating one gzip stream (RFC 1952), shared by the tile scheme and the PMTiles reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantrel::maps {

// Map files come from outside: no directory or tile is inflated past this size.
inline constexpr std::size_t kMaxInflatedBytes = std::size_t{64} << 20;

// The whole inflated content of a gzip stream whose header, data and trailer (CRC-32 and length)
// all check out; "Couldn't decompress" otherwise, with zlib's text as the cause. Content that
// grows past `limit` stops there with its own sentence.
Result<std::string> gunzip_bytes(std::string_view gz, std::size_t limit = kMaxInflatedBytes);

}  // namespace vantrel::maps
