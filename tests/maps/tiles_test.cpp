/*
 * Checks how tile requests are answered from map files on disk, and how gzip data is inflated
 * under a size cap. The fixture writes three small maps and loads them into one Maps, which the
 * tests then ask at three depths: the lookup itself, the protocol handler that turns a path into a
 * status, body and headers, and the bridge that takes the path out of a URI and finds the Maps
 * registered with the app. The gunzip test needs no map and calls the inflater directly.
 */
#include "maps/tiles.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "maps/gunzip.h"
#include "maps_fixture.h"
#include "setup/tiles_bridge.h"
#include "vault/temp_folder.h"

namespace vantrel::maps {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Two vector maps (the newer first) and a raster map whose format is "JPG".
class TileScheme : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path& dir = tmp.path();
        // Stored rows count from the south and requested rows from the north, so row 5 at zoom 3
        // is asked for as 8 - 1 - 5 = 2, and the last row of zoom 22 as 0. The odd rows each have
        // a case below: a damaged gzip, an empty blob, a text value and a zoom past the limit.
        write_mbtiles(dir / "new.mbtiles", {{"format", "pbf"}},
                      {{3, 4, 5, sql_blob("new 3/4/2")},
                       {0, 0, 0, sql_blob(gzip("inflated"))},
                       {2, 1, 1, sql_blob("\x1f\x8b not gzip")},
                       {1, 0, 1, sql_blob("")},
                       {1, 1, 1, sql_text("stored as text")},
                       {22, 0, (1 << 22) - 1, sql_blob("deepest")},
                       {23, 0, (1 << 23) - 1, sql_blob("too deep")}});
        write_mbtiles(dir / "old.mbtiles", {},
                      {{3, 4, 5, sql_blob("old 3/4/2")},
                       {3, 1, 1, sql_blob("old only")},
                       {2, 1, 1, sql_blob("good copy")},
                       {1, 1, 1, sql_blob("blob in the older map")}});
        write_mbtiles(dir / "raster.mbtiles", {{"format", "JPG"}}, {{0, 0, 0, sql_blob("raster")}});
        // The times must be set before reload_maps, since they decide which vector map is asked
        // first: new.mbtiles, with the smallest number, wins where both hold a tile.
        set_modified(dir / "raster.mbtiles", 300);
        set_modified(dir / "old.mbtiles", 200);
        set_modified(dir / "new.mbtiles", 100);
        ASSERT_TRUE(reload_maps(maps));
        ASSERT_EQ(maps.open_maps.size(), 3u);
    }

    // Declared before maps, so the folder exists when maps takes its path and is removed only
    // after maps has been destroyed.
    vault::testing::TempFolder tmp;
    Maps maps{tmp.path()};
};

TEST_F(TileScheme, PathsAnswerTheTileOrNothing) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string type;
    };
    const std::string pbf = "application/x-protobuf";
    // A well-formed path with no tile to give is 204, and a malformed one may be 204 too; the 404
    // group at the end is for paths refused outright. Zoom 23 is stored yet gets 204, while 256
    // gets 404.
    const std::vector<Case> cases = {
        {"/v/3/4/2", 200, "new 3/4/2", pbf},
        {"v/3/4/2.pbf/", 200, "new 3/4/2", pbf},
        {"/v/3/4/+2.mvt", 200, "new 3/4/2", pbf},
        {"/v/03/4/2", 200, "new 3/4/2", pbf},
        {"/v/3/1/6", 200, "old only", pbf},
        {"/v/0/0/0", 200, "inflated", pbf},
        {"/v/1/0/0", 200, "", pbf},
        {"/v/1/1/0", 200, "blob in the older map", pbf},
        {"/v/22/0/0", 200, "deepest", pbf},
        {"/r/0/0/0", 200, "raster", "image/png"},
        {"/v/2/1/2", 204, "", ""},  // damaged gzip: no later map is asked
        {"/v/23/0/0", 204, "", ""},
        {"/v/0/0/1", 204, "", ""},
        {"/r/3/4/2", 204, "", ""},
        {"/V/3/4/2", 204, "", ""},
        {"/vv/3/4/2", 204, "", ""},
        {"/x/3/4/2", 204, "", ""},
        {"/v/3/4/.pbf", 204, "", ""},
        {"/v/3/4", 204, "", ""},
        {"/v/3/4/2/1", 204, "", ""},
        {"/v//3/4/2", 204, "", ""},
        {"/v/-1/4/2", 204, "", ""},
        {"/v/3/4/ 2", 204, "", ""},
        {"/", 204, "", ""},
        // Not tile paths at all: refused.
        {"/v/../../../etc/passwd", 404, "", ""},
        {"/v/3/4/2..pbf", 404, "", ""},
        {std::string("/v/3/4/2\0.pbf", 13), 404, "", ""},
        {"/v/256/0/0", 404, "", ""},
        {"/v/99999999999999999999/0/0", 404, "", ""},
    };
    for (const auto& c : cases) {
        const TileResponse r = tiles_protocol_handler(maps, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Access-Control-Allow-Origin", "*"}};
        if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
        EXPECT_EQ(r.headers, headers) << c.path;
    }
}

// The wanted tiles do exist, but in a map of the other kind: 3/4/2 is vector data, and 0/0/0
// remains in the raster map after both vector maps are deleted.
TEST_F(TileScheme, OnlyVectorMapsAnswerVectorRequests) {
    EXPECT_FALSE(mbtiles_lookup(maps, 'r', 3, 4, 2).has_value());
    ASSERT_TRUE(delete_map(maps, "new.mbtiles"));
    ASSERT_TRUE(delete_map(maps, "old.mbtiles"));
    EXPECT_EQ(tiles_protocol_handler(maps, "/v/0/0/0").status, 204);
}

TEST_F(TileScheme, TheBridgeTakesThePathOfTheUriAndTheRegisteredMaps) {
    EXPECT_EQ(setup::tile_request_path("tiles://localhost/v/3/4/2.pbf?x=1#top"), "/v/3/4/2.pbf");
    EXPECT_EQ(setup::tile_request_path("tiles://localhost"), "/");
    app::App app;
    EXPECT_EQ(setup::tiles_answer(app, "/v/3/4/2").status, 204);
    // The fixture owns maps, so the shared pointer gets a deleter that does nothing.
    app.states.manage(std::shared_ptr<Maps>(&maps, [](Maps*) {}));
    const setup::TileAnswer answer = setup::tiles_answer(app, "/v/3/4/2.pbf");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.media_type, "application/x-protobuf");
    EXPECT_EQ(answer.body, "new 3/4/2");
    EXPECT_EQ(
        answer.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
}

TEST(Gunzip, InflatesWholeStreamsAndStopsAtTheCap) {
    const std::string text(100000, 'a');
    const std::string gz = gzip(text);
    EXPECT_EQ(gunzip_bytes(gz).value_or("failed"), text);

    // A gzip stream ends with a four-byte CRC and a four-byte length, so the fifth byte from the
    // end belongs to the CRC.
    std::string bad_crc = gz;
    bad_crc[bad_crc.size() - 5] ^= 1;
    for (const std::string& broken : {bad_crc, gz.substr(0, gz.size() - 3), gz.substr(0, 20),
                                      std::string("\x1f\x8b\x07"), std::string()}) {
        auto r = gunzip_bytes(broken);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.message(), "Couldn't decompress");
    }
    // The cap is inclusive: 3 MiB of zeros is refused at 2 MiB, while exactly 2 MiB still
    // inflates.
    auto capped = gunzip_bytes(gzip(std::string(3 << 20, '\0')), std::size_t{2} << 20);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.message(), "The data grows past 2 MiB when decompressed.");
    EXPECT_TRUE(gunzip_bytes(gzip(std::string(2 << 20, '\0')), std::size_t{2} << 20));
}

}  // namespace
}  // namespace vantrel::maps
