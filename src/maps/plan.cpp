/*
 * Turns an area in degrees into the list of archive tiles that cover it, zoom by zoom. Each zoom's
 * box, optionally widened at low zooms, becomes a span of grid cells. The walk first counts those
 * cells and refuses an area with too many, then looks each one up in the archive directory. Tiles
 * the archive lacks are skipped, so the plan holds only what can be fetched, with its byte total.
 */
#include "maps/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vantrel::maps {

namespace {

// The Mercator square ends here; nearer the poles the row formula runs off the grid towards
// infinity.
constexpr double kMaxLatitude = 85.051128;

// The signed integer of a grid position within 0..n-1 (not-a-number gives 0).
std::uint32_t clamp_cell(double v, double n) {
    // Both ends are settled before the cast, because converting NaN or an out-of-range double to
    // an integer is undefined. Longitude 180 at n = 8 gives 8 and lands in the last column, 7.
    if (std::isnan(v) || v < 0) return 0;
    if (v > n - 1) return static_cast<std::uint32_t>(n - 1);
    return static_cast<std::uint32_t>(v);
}

std::uint32_t column(double lon, double n) {
    return clamp_cell(std::floor((lon + 180.0) / 360.0 * n), n);
}

std::uint32_t row(double lat, double n) {
    const double phi = std::clamp(lat, -kMaxLatitude, kMaxLatitude) * 0.017453292519943295;
    return clamp_cell(
        std::floor((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / M_PI) * 0.5 * n), n);
}

// Returns a reference to one of its arguments, so both boxes must outlive the result.
const Bounds& box_at(std::uint8_t z, const Bounds& area, const Bounds& wide, bool widen) {
    return widen && z < kWideZoomsBelow ? wide : area;
}

}  // namespace

std::uint64_t TileSpan::cells() const {
    if (x1 < x0 || y1 < y0) return 0;
    return (std::uint64_t{x1} - x0 + 1) * (std::uint64_t{y1} - y0 + 1);
}

TileSpan tile_span(const Bounds& box, std::uint8_t z) {
    const double n = std::ldexp(1.0, std::min(z, kMaxPlanZoom));
    // Rows count down from the north, so the north edge gives y0 and the south edge y1.
    return TileSpan{column(box.west, n), column(box.east, n), row(box.north, n), row(box.south, n)};
}

// Eight times the width and height about the same centre, cut at the world's edges: west 10, east
// 12 becomes 3 to 19.
Bounds widened_box(const Bounds& area) {
    const double cx = (area.west + area.east) * 0.5;
    const double hx = (area.east - area.west) * 0.5 * 8;
    const double cy = (area.south + area.north) * 0.5;
    const double hy = (area.north - area.south) * 0.5 * 8;
    return Bounds{std::max(cx - hx, -180.0), std::max(cy - hy, -85.0), std::min(cx + hx, 180.0),
                  std::min(cy + hy, 85.0)};
}

std::uint64_t candidate_count(const Bounds& area, std::uint8_t max_zoom, bool widen) {
    const Bounds wide = widened_box(area);
    std::uint64_t total = 0;
    for (unsigned z = 0; z <= max_zoom; ++z) {
        const std::uint64_t cells =
            tile_span(box_at(static_cast<std::uint8_t>(z), area, wide, widen),
                      static_cast<std::uint8_t>(z))
                .cells();
        // Saturates instead of wrapping, so a huge area can't pass as a small count.
        total = cells > UINT64_MAX - total ? UINT64_MAX : total + cells;
    }
    return total;
}

// `cancel` is held by reference across suspensions and must outlive the task.
runtime::Task<Result<AreaPlan>> pmtiles_directory_walk(
    std::shared_ptr<const PmtilesArchive> archive, Bounds area, std::uint8_t requested_max_zoom,
    bool widen, const std::atomic<bool>& cancel) {
    AreaPlan plan;
    plan.max_zoom = std::min({archive->max_zoom, requested_max_zoom, kMaxPlanZoom});
    const std::uint64_t candidates = candidate_count(area, plan.max_zoom, widen);
    if (candidates > kMaxPlanTiles)
        co_return fail(fmt::format(
            "That's too big for one map ({} tiles). Choose a smaller area, or less detail.",
            candidates));
    const Bounds wide = widened_box(area);
    std::unordered_set<std::uint64_t> offsets;
    for (unsigned zi = 0; zi <= plan.max_zoom; ++zi) {
        const auto z = static_cast<std::uint8_t>(zi);
        const TileSpan span = tile_span(box_at(z, area, wide, widen), z);
        if (span.cells() == 0) continue;
        for (std::uint64_t x = span.x0; x <= span.x1; ++x) {
            for (std::uint64_t y = span.y0; y <= span.y1; ++y) {
                if (cancel.load()) co_return fail("Cancelled");
                const auto id = pmtiles_tile_id(z, static_cast<std::uint32_t>(x),
                                                static_cast<std::uint32_t>(y));
                if (!id) continue;
                auto lookup = co_await pmtiles_find_tile(archive, *id);
                VANTREL_CO_TRY_ASSIGN(found, std::move(lookup));
                if (!found) continue;
                plan.tiles.push_back(PlannedTile{static_cast<std::uint32_t>(x), z,
                                                 static_cast<std::uint32_t>(y), found->offset,
                                                 found->length});
                // Tiles may share one stored blob, so its bytes count once per offset, while
                // `count` includes every tile.
                if (offsets.insert(found->offset).second) plan.bytes += found->length;
            }
        }
    }
    plan.count = plan.tiles.size();
    co_return plan;
}

}  // namespace vantrel::maps
