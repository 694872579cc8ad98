// Reading PMTiles version 3 archives by byte ranges: the header and root directory, the JSON
// metadata, directories of varint columns, and where one tile's data lies, following leaf
// directories through a cache that lives with the opened archive. Tile data is never
// interpreted here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.h"
#include "json/json_fwd.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::maps {

// An archive read by range requests through the client of one operation; a set cancel flag
// stops a request under way.
struct PmtilesRemote {
    http::Client client;
    std::string url;
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
};

// Where an archive is read from: the local file, or the remote address when there is one.
struct PmtilesSource {
    std::filesystem::path file;
    std::optional<PmtilesRemote> remote = std::nullopt;
    // The whole remote archive when its first read brought all of it (an archive smaller than
    // that read); later reads are served from it.
    std::shared_ptr<const std::string> whole = nullptr;
    // Otherwise the bytes of that first read: a later read inside them (a leaf directory or the
    // metadata next to the root) is served from them instead of asked for again.
    std::shared_ptr<const std::string> head = nullptr;
};

struct DirEntry {
    std::uint64_t tile_id = 0;
    std::uint64_t offset = 0;  // into the tile data, or into the leaf directories for a leaf
    std::uint32_t length = 0;
    std::uint32_t run_length = 0;  // 0: a pointer to a leaf directory

    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The absolute byte range of one tile's data.
struct TileRange {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;

    friend bool operator==(const TileRange&, const TileRange&) = default;
};

// Lengths read from an archive are bounded before anything is allocated.
inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxTileBytes = std::uint64_t{64} << 20;
// A tile longer than kMaxTileBytes is refused, when served and when imported alike.
Status check_tile_length(std::uint64_t length);
// The root and up to three levels of leaf directories.
inline constexpr int kMaxDirectoryLevels = 4;

struct PmtilesArchive {
    PmtilesSource source;
    double west = 0, south = 0, east = 0, north = 0;
    std::uint64_t root_offset = 0, root_length = 0;
    std::uint64_t metadata_offset = 0, metadata_length = 0;
    std::uint64_t leaf_offset = 0;
    std::uint64_t tile_data_offset = 0;
    std::uint8_t tile_compression = 0;  // 0 unknown, 1 none, 2 gzip, 3 brotli, 4 zstd
    std::uint8_t tile_type = 0;         // 1 Mapbox Vector Tiles
    std::uint8_t max_zoom = 0;
    bool directories_gzip = false;
    std::vector<DirEntry> root;

    // Decoded leaf directories by their offset in the leaf section; it only grows. The lock is
    // held only to look up or store, never across a read.
    mutable std::mutex leaf_mutex;
    mutable std::map<std::uint64_t, std::vector<DirEntry>> leaf_cache;
};

// A remote read of `length` bytes may take two minutes, and one second more for every 16 KiB:
// a server slower than that (a byte every 25 s never stalls) is cut off.
inline constexpr std::chrono::seconds kReadLimitBase{120};
inline constexpr std::uint64_t kSlowestBytesPerSecond = 16 << 10;
std::chrono::milliseconds remote_read_limit(std::uint64_t length);

// Exactly `length` bytes from `offset`; the file is opened anew for every read, a remote archive
// asked with one range request (or cut from `whole` or `head` when they hold the range).
runtime::Task<Result<std::string>> pmtiles_read_range(PmtilesSource source, std::uint64_t offset,
                                                      std::uint64_t length);
// Opens an archive: its header and decoded root directory, an empty leaf cache.
runtime::Task<Result<std::shared_ptr<const PmtilesArchive>>> pmtiles_header(PmtilesSource source);
// The archive's JSON metadata: {} when it has none. Bytes that are not JSON read as null and
// are no failure (a map is still usable without its metadata), but `unreadable` says so.
struct PmtilesMetadata {
    Json value;
    std::optional<std::string> unreadable;
};
runtime::Task<Result<PmtilesMetadata>> pmtiles_read_metadata(
    std::shared_ptr<const PmtilesArchive> archive);
// Where the tile's data lies, or nothing when the archive lacks it.
runtime::Task<Result<std::optional<TileRange>>> pmtiles_find_tile(
    std::shared_ptr<const PmtilesArchive> archive, std::uint64_t tile_id);
// The stored bytes of one tile (still compressed as the archive's tile compression says).
runtime::Task<Result<std::string>> pmtiles_read_tile(std::shared_ptr<const PmtilesArchive> archive,
                                                     TileRange range);

// The entries of an inflated directory.
Result<std::vector<DirEntry>> pmtiles_parse_directory(std::string_view bytes);
// The tile id of (zoom, column, row from the north) along the Hilbert curve of its zoom;
// nothing past zoom 31, where ids no longer fit, or for a column or row outside the zoom.
std::optional<std::uint64_t> pmtiles_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y);

}  // namespace vantrel::maps
