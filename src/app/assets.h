// The built interface, embedded in the program: Brotli streams keyed by URL path, and how the
// web view's requests for the application's origin are answered from them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantrel::app {

struct AssetEntry {
    std::string_view path;  // "/index.html", "/assets/..."
    const char* data;       // one Brotli stream
    std::size_t size;
};

struct AssetTable {
    std::span<const AssetEntry> entries;              // ordered by path
    std::span<const std::string_view> script_hashes;  // "sha256-..."

    const AssetEntry* find(std::string_view path) const noexcept;
};

// The table generated from ui/dist at build time.
AssetTable embedded_assets();

// One complete Brotli stream; fails on damage or when the result exceeds `max_size`.
Result<std::string> brotli_decode(const char* data, std::size_t size,
                                  std::size_t max_size = 64u << 20);

// The media type for a path's extension.
std::string_view media_type(std::string_view path);

// "%20" and the other escapes of a URL path; fails on a bad escape or an escaped NUL.
Result<std::string> decode_url_path(std::string_view path);

struct AssetResponse {
    int status = 200;
    std::string media_type;
    std::string body;
};

// Answers a request for the application's origin. The path may carry a query. A path that
// names no file gets the index page, except under /assets/ and /map/ (404) and /map/glyphs/
// (an empty 200: the map treats a missing glyph range as empty).
AssetResponse serve_asset(const AssetTable& table, std::string_view uri_path);

}  // namespace vantrel::app
