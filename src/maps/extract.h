// Writing the tiles of an area plan into a new MBTiles map of the library, for the import of a
// local PMTiles archive and the download of an area of a remote one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "maps/library.h"
#include "maps/plan.h"
#include "maps/pmtiles.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::maps {

// Contents closer than this are fetched in one read, up to kMaxReadSpan bytes per read.
inline constexpr std::uint64_t kMaxReadGap = 65'536;
inline constexpr std::uint64_t kMaxReadSpan = 4'194'304;

// Reports "planning" or "downloading" with the archive bytes written so far and in all.
using MapProgress =
    std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

struct TileXzy {
    std::uint32_t x = 0;
    std::uint8_t z = 0;
    std::uint32_t y = 0;
};

struct TileContent {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::vector<TileXzy> tiles;  // in plan order
};

struct RangeRead {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    std::vector<TileContent> contents;
};

// The plan's distinct contents in ascending offset, merged into reads.
std::vector<RangeRead> plan_reads(const AreaPlan& plan);
// The gzip stream of `data` at level 6, modification time 0 and operating system 255.
Result<std::string> gzip_tile(std::string_view data);
// A bounds value as the "bounds" row writes it: shortest digits, no exponent, "-180" for -180.
std::string bounds_number(double value);
// The archive refuses extraction when its tiles are compressed in a way that can't be stored.
Status check_tile_compression(const PmtilesArchive& archive);

runtime::Task<Result<MapInfo>> extract_to_mbtiles(std::shared_ptr<const PmtilesArchive> archive,
                                                  const AreaPlan& plan, Bounds area,
                                                  std::string name, const Json& metadata,
                                                  Maps& maps, const MapProgress& progress);

// A local .mbtiles file copied into the library, or a local .pmtiles archive written out whole.
// It clears the cancel flag as it begins.
runtime::Task<Result<MapInfo>> map_import_run(Maps& maps, std::filesystem::path path,
                                              MapProgress progress);
// An area of an archive at a chosen detail, its low zooms widened, written as a new map. The
// cancel flag is the caller's to clear when its operation begins: one set since ends this.
runtime::Task<Result<MapInfo>> map_area_run(Maps& maps, PmtilesSource source, Bounds area,
                                            std::uint8_t max_zoom, std::string name,
                                            MapProgress progress);

}  // namespace vantrel::maps
