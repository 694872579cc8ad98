// Area tile plans over archives built in memory: the grid, the counts, the refusals.
#include "maps/plan.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace vantrel::maps {
namespace {

// An archive whose root directory holds every tile of zooms 0 to `depth`, each its own data,
// except that all tiles of the deepest zoom share one piece.
std::shared_ptr<PmtilesArchive> world_archive(std::uint8_t depth, std::uint8_t max_zoom) {
    auto archive = std::make_shared<PmtilesArchive>();
    archive->max_zoom = max_zoom;
    archive->tile_data_offset = 1000;
    std::uint64_t offset = 0;
    for (std::uint8_t z = 0; z <= depth; ++z) {
        const std::uint64_t first = *pmtiles_tile_id(z, 0, 0);
        const std::uint64_t n = std::uint64_t{1} << (2 * z);
        if (z == depth) {
            archive->root.push_back(DirEntry{first, offset, 10, static_cast<std::uint32_t>(n)});
        } else {
            for (std::uint64_t i = 0; i < n; ++i, offset += 10)
                archive->root.push_back(DirEntry{first + i, offset, 10, 1});
        }
    }
    return archive;
}

Result<AreaPlan> plan(std::shared_ptr<PmtilesArchive> archive, Bounds area, std::uint8_t zoom,
                      bool widen) {
    static std::atomic<bool> never{false};
    return runtime::block_on(pmtiles_directory_walk(archive, area, zoom, widen, never));
}

TEST(AreaPlan, GridOfAnArea) {
    EXPECT_EQ(tile_span(Bounds{-180, -90, 180, 90}, 2).cells(), 16u);
    const TileSpan edge = tile_span(Bounds{180, 89, 180, 89}, 3);  // 180 and beyond 85.05
    EXPECT_EQ(edge.x0, 7u);
    EXPECT_EQ(edge.y0, 0u);
    EXPECT_EQ(tile_span(Bounds{10, -89, 10, -89}, 3).y0, 7u);
    EXPECT_EQ(tile_span(Bounds{20, 0, 10, 1}, 5).cells(), 0u);  // west east of east
    const Bounds wide = widened_box(Bounds{170, 80, 179, 84});
    EXPECT_EQ(wide, (Bounds{138.5, 66, 180, 85}));
}

TEST(AreaPlan, CountsAreClampedAndSixtyFourBit) {
    // A point gives one candidate per zoom; zooms past the tile ids' last are planned as it.
    EXPECT_EQ(candidate_count(Bounds{10, 50, 10, 50}, 31, false), 32u);
    EXPECT_EQ(candidate_count(Bounds{-180, -85, 180, 85}, 31, false) > kMaxPlanTiles, true);
    auto deep = world_archive(1, 255);
    auto planned = plan(deep, Bounds{10, 50, 10, 50}, 255, false);
    ASSERT_TRUE(planned) << planned.message();
    EXPECT_EQ(planned->max_zoom, kMaxPlanZoom);
    EXPECT_EQ(planned->count, 2u);  // the archive holds zooms 0 and 1 only
    auto world = plan(deep, Bounds{-180, -85, 180, 85}, 255, false);
    ASSERT_FALSE(world);
    EXPECT_EQ(world.message().find("That's too big for one map ("), 0u) << world.message();
}

TEST(AreaPlan, TooManyTilesIsRefusedWithTheCount) {
    auto archive = world_archive(2, 14);
    // Zooms 0 to 10 of the world: 1,398,101 candidates; one zoom more is 5,592,405.
    EXPECT_TRUE(plan(archive, Bounds{-180, -90, 180, 90}, 10, false));
    auto big = plan(archive, Bounds{-180, -90, 180, 90}, 11, false);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.message(),
              "That's too big for one map (5592405 tiles). Choose a smaller area, or less detail.");
}

TEST(AreaPlan, TilesInOrderWithSharedDataCountedOnce) {
    auto archive = world_archive(2, 2);
    auto planned = plan(archive, Bounds{-180, -85, 180, 85}, 9, false);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->max_zoom, 2);
    EXPECT_EQ(planned->count, 21u);
    EXPECT_EQ(planned->bytes, 60u);  // five own pieces, and the sixteen of zoom 2 share one
    EXPECT_EQ(planned->tiles[0].offset, 1000u);
    EXPECT_EQ(planned->tiles[1].z, 1);
    EXPECT_EQ(planned->tiles[2].y, 1u);  // column 0 row 1 before column 1
    // Widened, zoom 1 covers the box around a small area; without, only the area's tile.
    auto narrow = plan(archive, Bounds{10, 10, 11, 11}, 1, false);
    auto wide = plan(archive, Bounds{10, 10, 11, 11}, 1, true);
    EXPECT_EQ(narrow->count, 2u);
    EXPECT_EQ(wide->count, 2u);
    auto wider = plan(archive, Bounds{-10, -10, 10, 10}, 1, true);
    EXPECT_EQ(wider->count, 5u);
}

TEST(AreaPlan, CancelEndsThePlan) {
    std::atomic<bool> cancel{true};
    auto planned = runtime::block_on(
        pmtiles_directory_walk(world_archive(1, 1), Bounds{0, 0, 1, 1}, 1, false, cancel));
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.message(), "Cancelled");
}

}  // namespace
}  // namespace vantrel::maps
