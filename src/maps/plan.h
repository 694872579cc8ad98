// Which tiles of a PMTiles archive make up a map of an area: from zoom 0 up to a highest zoom,
// each with the byte range of its data; areas of too many tiles are refused before any read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "maps/library.h"
#include "maps/pmtiles.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::maps {

inline constexpr std::uint64_t kMaxPlanTiles = 2'000'000;
// Tile ids stop at zoom 31: deeper zooms are planned as 31.
inline constexpr std::uint8_t kMaxPlanZoom = 31;
// Zooms below this one cover the widened box.
inline constexpr std::uint8_t kWideZoomsBelow = 11;

struct PlannedTile {
    std::uint32_t x = 0;
    std::uint8_t z = 0;
    std::uint32_t y = 0;  // from the north edge
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct AreaPlan {
    std::vector<PlannedTile> tiles;  // zoom, then column, then row
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // distinct data ranges counted once
    std::uint8_t max_zoom = 0;
};

// The columns x0..x1 and rows y0..y1 of a box at one zoom (an end before its start: none).
struct TileSpan {
    std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::uint64_t cells() const;
};
TileSpan tile_span(const Bounds& box, std::uint8_t z);
// The box eight times as wide and as tall around the same centre, within ±180 and ±85.
Bounds widened_box(const Bounds& area);
// The candidate count of zooms 0..max_zoom, saturating rather than wrapping.
std::uint64_t candidate_count(const Bounds& area, std::uint8_t max_zoom, bool widen);

runtime::Task<Result<AreaPlan>> pmtiles_directory_walk(
    std::shared_ptr<const PmtilesArchive> archive, Bounds area, std::uint8_t requested_max_zoom,
    bool widen, const std::atomic<bool>& cancel);

}  // namespace vantrel::maps
