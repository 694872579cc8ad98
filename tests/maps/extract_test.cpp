// Writing area plans into MBTiles files: the reads, the stored bytes and rows, the metadata, and
// what a cancel leaves. Whole downloads run against servers in map_download.mjs.
#include "maps/extract.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "maps/builds.h"
#include "maps/gunzip.h"
#include "maps/maps_fixture.h"
#include "runtime/runtime.h"
#include "sim/http_sim.h"
#include "store/sqlite.h"
#include "vault/temp_folder.h"

namespace vantrel::maps {
namespace {

AreaPlan plan_of(std::vector<PlannedTile> tiles) {
    AreaPlan plan;
    plan.tiles = std::move(tiles);
    plan.count = plan.tiles.size();
    for (const auto& t : plan.tiles) plan.bytes += t.length;
    plan.max_zoom = 3;
    return plan;
}

TEST(Extract, ReadsMergeAcrossSmallGapsUpToFourMiB) {
    struct Case {
        std::uint32_t first_length;
        std::uint64_t second_offset;
        std::uint32_t second_length;
        std::size_t reads;
    };
    const std::vector<Case> cases = {
        {100, 100 + 65'536, 10, 1},     // a gap of exactly 64 KiB
        {100, 100 + 65'537, 10, 2},     // one byte more
        {4'194'294, 4'194'294, 10, 1},  // a read of exactly 4 MiB
        {4'194'294, 4'194'294, 11, 2},  // one byte more
    };
    for (const auto& c : cases) {
        const auto reads = plan_reads(
            plan_of({{0, 0, 0, 0, c.first_length}, {0, 1, 0, c.second_offset, c.second_length}}));
        EXPECT_EQ(reads.size(), c.reads) << c.second_offset << "+" << c.second_length;
    }
    // Three tiles of one content: one content with its tiles in plan order.
    const auto shared = plan_reads(plan_of({{0, 1, 0, 50, 5}, {1, 1, 0, 50, 5}, {0, 0, 0, 10, 5}}));
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_EQ(shared[0].contents.size(), 2u);
    EXPECT_EQ(shared[0].start, 10u);
    EXPECT_EQ(shared[0].end, 55u);
    EXPECT_EQ(shared[0].contents[1].tiles.size(), 2u);
    EXPECT_EQ(shared[0].contents[1].tiles[1].x, 1u);
}

TEST(Extract, GzipOfUnknownTilesAndBoundsTexts) {
    auto zipped = gzip_tile("tile data");
    ASSERT_TRUE(zipped);
    EXPECT_EQ(zipped->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(*gunzip_bytes(*zipped), "tile data");
    EXPECT_EQ(bounds_number(-180), "-180");
    EXPECT_EQ(bounds_number(0.1), "0.1");
    EXPECT_EQ(bounds_number(85.0511287798), "85.0511287798");
    EXPECT_EQ(bounds_number(1e-7), "0.0000001");
}

struct Written {
    vault::testing::TempFolder temp;
    std::shared_ptr<PmtilesArchive> archive = std::make_shared<PmtilesArchive>();
    std::unique_ptr<Maps> maps;

    explicit Written(std::uint8_t compression, const std::string& bytes = "AAAABBBBCCCC") {
        const auto data = temp.path() / "data.bin";
        std::ofstream(data, std::ios::binary) << bytes;
        archive->source.file = data;
        archive->tile_compression = compression;
        maps = std::make_unique<Maps>(temp.path() / "maps");
    }
    Result<MapInfo> extract(const AreaPlan& plan, const Json& metadata) {
        return runtime::block_on(extract_to_mbtiles(archive, plan, Bounds{-180, -85, 180, 85},
                                                    "My Map", metadata, *maps, {}));
    }
};

// Tiles of every compression are stored gzipped, as MBTiles readers expect vector tiles; the
// "json" row holds the archive's layer list, an empty one when the archive names none (the
// format is pbf, which needs the row).
TEST(Extract, RowsFromTheSouthGzippedAndTheMetadataRows) {
    struct Case {
        std::uint8_t compression;
        Json metadata;
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {0, Json::object(), R"({"vector_layers":[]})"},
        {1, Json{{"vector_layers", nullptr}}, R"({"vector_layers":[]})"},
        {2, Json{{"vector_layers", Json::array({Json{{"id", "water"}}})}},
         R"({"vector_layers":[{"id":"water"}]})"},
    };
    for (const Case& c : cases) {
        const std::uint8_t compression = c.compression;
        Written w(compression);
        auto info =
            w.extract(plan_of({{0, 1, 0, 0, 4}, {3, 2, 3, 4, 4}, {1, 2, 0, 4, 4}}), c.metadata);
        ASSERT_TRUE(info) << info.message();
        EXPECT_EQ(info->file, "my-map.mbtiles");
        auto db = *store::sqlite::Database::open_read_only(
            (w.maps->folder / "my-map.mbtiles").string(), 0);
        auto rows = *db.prepare(
            "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles ORDER BY zoom_level, "
            "tile_column");
        std::vector<std::string> got;
        while (*rows.step()) {
            auto blob = *rows.column_blob(3);
            // Gzip tiles as the archive had them; the others gzipped here.
            const std::string data = compression == 2 ? blob : gunzip_bytes(blob).value_or("?");
            got.push_back(std::to_string(*rows.column_int64(0)) + "/" +
                          std::to_string(*rows.column_int64(1)) + "/" +
                          std::to_string(*rows.column_int64(2)) + "=" + data);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"1/0/1=AAAA", "2/1/3=BBBB", "2/3/0=BBBB"}));
        auto meta = *db.prepare("SELECT name, value FROM metadata ORDER BY rowid");
        std::vector<std::string> names;
        std::optional<std::string> json;
        std::string attribution;
        while (*meta.step()) {
            names.push_back(*meta.column_text(0));
            if (names.back() == "json") json = *meta.column_text(1);
            if (names.back() == "attribution") attribution = *meta.column_text(1);
        }
        std::vector<std::string> want = {"name",    "format",  "bounds",
                                         "minzoom", "maxzoom", "attribution"};
        if (c.json) want.push_back("json");
        want.push_back("generator");
        EXPECT_EQ(names, want) << int{compression};
        EXPECT_EQ(json, c.json);
        EXPECT_NE(attribution.find("© OpenStreetMap</a>"), std::string::npos);
    }
}

// An archive that doesn't say how its tiles are compressed (0), or says they aren't (1), may
// still hold gzip tiles: a tile that starts as gzip does is stored as it is, not gzipped again;
// the others beside it are gzipped.
TEST(Extract, GzipTilesOfAnUnknownCompressionAreNotGzippedAgain) {
    const std::string zipped = testing::gzip("tile");
    for (const std::uint8_t compression : {0, 1}) {
        Written w(compression, zipped + "BBBB");
        const auto length = static_cast<std::uint32_t>(zipped.size());
        auto info =
            w.extract(plan_of({{0, 0, 0, 0, length}, {1, 0, 0, length, 4}}), Json::object());
        ASSERT_TRUE(info) << info.message();
        auto db = *store::sqlite::Database::open_read_only(
            (w.maps->folder / "my-map.mbtiles").string(), 0);
        auto rows = *db.prepare("SELECT tile_data FROM tiles ORDER BY zoom_level");
        std::vector<std::string> got;
        while (*rows.step()) got.push_back(gunzip_bytes(*rows.column_blob(0)).value_or("?"));
        EXPECT_EQ(got, (std::vector<std::string>{"tile", "BBBB"})) << int{compression};
    }
}

// An archive's header that claims bounds off the globe gives a map whose bounds are on it, so
// that the map it writes reads back.
TEST(Extract, BoundsOffTheGlobeAreWrittenOnIt) {
    Written w(2);
    auto info = runtime::block_on(extract_to_mbtiles(w.archive, plan_of({{0, 0, 0, 0, 4}}),
                                                     Bounds{1000, 95, -200, -95}, "My Map",
                                                     Json::object(), *w.maps, {}));
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info->bounds, (Bounds{180, -90, -180, 90}));
}

TEST(Extract, CancelLeavesNoFile) {
    Written w(2);
    w.maps->cancel->store(true);
    auto info = w.extract(plan_of({{0, 0, 0, 0, 4}}), Json::object());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.message(), "Cancelled");
    EXPECT_TRUE(std::filesystem::is_empty(w.maps->folder));
    w.maps->cancel->store(false);
    EXPECT_TRUE(w.extract(plan_of({{0, 0, 0, 0, 4}}), Json::object()));
    EXPECT_FALSE(std::filesystem::exists(w.maps->folder / "my-map.mbtiles.part"));
    EXPECT_EQ(w.extract(AreaPlan{}, Json::object()).message(), "The map has nothing in that area");
}

// A cancel stops a read under way from a server that sends a byte a second: the download ends
// with "Cancelled" then, not when the answer is complete, and leaves no file behind.
TEST(Extract, CancelStopsAReadFromASlowServer) {
    vault::testing::TempFolder tmp;
    testing::ArchiveLayout layout;
    layout.tiles = std::string(20, 't');
    layout.root = {{0, 0, 20, 1}};
    layout.tiles_at = 20'000;  // past the first read
    sim::HttpSim server;
    sim::HttpRoute route{200, testing::pmtiles_archive(layout)};
    route.ranges = true;
    route.trickle = std::chrono::seconds(1);
    route.trickle_from = layout.tiles_at;
    server.set("/slow.pmtiles", route);
    Maps maps(tmp.path() / "maps");
    PmtilesSource source{{}, PmtilesRemote{http::Client({}, {}), server.base() + "/slow.pmtiles"}};
    auto download = std::async(std::launch::async, [&] {
        return runtime::block_on(
            map_area_run(maps, source, Bounds{-180, -85, 180, 85}, 0, "slow", {}));
    });
    // The header's read, then the tile data's, which is coming a byte at a time.
    while (server.hits("/slow.pmtiles") < 2 &&
           download.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    cancel_map_work(maps);
    auto info = download.get();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.message(), "Cancelled");
    EXPECT_TRUE(std::filesystem::is_empty(maps.folder));
}

// A cancel while the list of builds is still coming stops the download there: the builds request
// takes the cancel too, and no map is written afterwards.
TEST(Extract, CancelDuringTheBuildsListEndsTheDownload) {
    vault::testing::TempFolder tmp;
    testing::ArchiveLayout layout;
    layout.tiles = std::string(20, 't');
    layout.root = {{0, 0, 20, 1}};
    sim::HttpSim server;
    sim::HttpRoute list{200, R"([{"key":"b.pmtiles"}])"};
    list.trickle = std::chrono::seconds(1);
    server.set("/builds.json", list);
    sim::HttpRoute archive{200, testing::pmtiles_archive(layout)};
    archive.ranges = true;
    server.set("/b.pmtiles", archive);
    Maps maps(tmp.path() / "maps");
    MapDownloads builds(MapBuildService{server.base() + "/builds.json", server.base()});
    auto download = std::async(std::launch::async, [&] {
        return runtime::block_on(
            map_download_run(maps, builds, Bounds{-180, -85, 180, 85}, 0, "slow", {}));
    });
    while (server.hits("/builds.json") < 1 &&
           download.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    cancel_map_work(maps);
    auto info = download.get();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.message(), "Cancelled");
    EXPECT_EQ(server.hits("/b.pmtiles"), 0);
    EXPECT_FALSE(std::filesystem::exists(maps.folder / "slow.mbtiles"));
}

// The reader's tile cap holds on import too: a sparse archive claiming a tile one byte past
// 64 MiB is refused before anything is read or written.
TEST(Extract, ATileOverTheCapIsRefused) {
    Written w(2);
    std::filesystem::resize_file(w.archive->source.file, kMaxTileBytes + 16);
    auto info = w.extract(
        plan_of({{0, 0, 0, 0, 4}, {1, 1, 0, 4, static_cast<std::uint32_t>(kMaxTileBytes + 1)}}),
        Json::object());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.message(), "The map tile is larger than 64 MiB");
    EXPECT_FALSE(std::filesystem::exists(w.maps->folder / "my-map.mbtiles"));
    EXPECT_FALSE(std::filesystem::exists(w.maps->folder / "my-map.mbtiles.part"));
}

// An archive of uncompressed tiles imported, then read back by Python's sqlite3 and gzip as an
// outside reader would: every tile inflates to the bytes the archive gave, under its TMS row.
TEST(Extract, UncompressedTilesReadBackThroughPythonAsGiven) {
    vault::testing::TempFolder tmp;
    struct Given {
        std::uint8_t z;
        std::uint32_t x, y;
        std::string data;
    };
    const std::vector<Given> given = {{0, 0, 0, "world"},
                                      {1, 0, 0, "north-west"},
                                      {1, 0, 1, "sw"},
                                      {1, 1, 1, std::string("s\0e", 3)},
                                      {1, 1, 0, "north-east tile"}};
    testing::ArchiveLayout layout;
    layout.tile_compression = 1;
    layout.max_zoom = 1;
    for (const Given& g : given) {
        layout.root.push_back({*pmtiles_tile_id(g.z, g.x, g.y), layout.tiles.size(),
                               static_cast<std::uint32_t>(g.data.size()), 1});
        layout.tiles += g.data;
    }
    const auto path = tmp.path() / "Plain.pmtiles";
    std::ofstream(path, std::ios::binary) << testing::pmtiles_archive(layout);
    Maps maps(tmp.path() / "maps");
    auto info = runtime::block_on(map_import_run(maps, path, {}));
    ASSERT_TRUE(info) << info.message();

    std::vector<std::string> want;
    for (const Given& g : given) {
        std::string hex;
        for (unsigned char c : g.data) hex += fmt::format("{:02x}", c);
        want.push_back(fmt::format("{}/{}/{} {}", g.z, g.x, (1u << g.z) - 1 - g.y, hex));
    }
    std::sort(want.begin(), want.end());
    const std::string read = testing::command_output(
        std::string(VANTREL_PYTHON) + " " VANTREL_MAPS_TEST_DIR "/read_mbtiles.py '" +
        (maps.folder / info->file).string() + "'");
    std::vector<std::string> tiles, names;
    std::istringstream lines(read);
    for (std::string line; std::getline(lines, line);) {
        if (line.find('=') == std::string::npos)
            tiles.push_back(line);
        else
            names.push_back(line.substr(0, line.find('=')));
    }
    EXPECT_EQ(tiles, want);
    EXPECT_EQ(names, (std::vector<std::string>{"name", "format", "bounds", "minzoom", "maxzoom",
                                               "attribution", "json", "generator"}));
    EXPECT_NE(read.find("\nformat=pbf\n"), std::string::npos) << read;
    EXPECT_NE(read.find("\njson={\"vector_layers\":[]}\n"), std::string::npos) << read;
}

TEST(Extract, ImportRefusesOtherFiles) {
    Maps maps("/nonexistent/maps");
    for (const char* path : {"/x/map.zip", "/x/map", "/x/.pmtiles"}) {
        auto info = runtime::block_on(map_import_run(maps, path, {}));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.message(), "Choose an .mbtiles or .pmtiles map file") << path;
    }
}

// An archive whose header bounds lie off the globe: the import says so instead of storing the
// strip of tiles the bounds would be cut to.
TEST(Extract, AnImportOfBoundsOffTheGlobeSaysSo) {
    vault::testing::TempFolder tmp;
    testing::ArchiveLayout layout;
    layout.tiles = "tile";
    layout.root = {{0, 0, 4, 1}};
    layout.bounds_e7[0] = 2'000'000'000;
    layout.bounds_e7[1] = -950'000'000;
    layout.bounds_e7[2] = 2'100'000'000;
    layout.bounds_e7[3] = 950'000'000;
    const auto path = tmp.path() / "odd.pmtiles";
    std::ofstream(path, std::ios::binary) << testing::pmtiles_archive(layout);
    Maps maps(tmp.path() / "maps");
    auto info = runtime::block_on(map_import_run(maps, path, {}));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.message(), off_the_globe_text("200,-95,210,95"));
    EXPECT_FALSE(std::filesystem::exists(maps.folder / "odd.mbtiles"));
}

// A builds list that comes a byte at a time never stalls, and is cut off at its whole-time
// bound with a sentence, as an archive read is.
TEST(Extract, ATrickledBuildsListIsCutOffAtItsBound) {
    sim::HttpSim server;
    sim::HttpRoute list{200, R"([{"key":"b.pmtiles"}])"};
    list.trickle = std::chrono::milliseconds(300);
    server.set("/builds.json", list);
    Maps maps("/nonexistent/maps");
    MapBuildService service{server.base() + "/builds.json", server.base()};
    service.list_limit = std::chrono::seconds(1);
    MapDownloads builds(service);
    auto estimate = runtime::block_on(map_estimate_run(maps, builds, Bounds{0, 0, 1, 1}, 0));
    ASSERT_FALSE(estimate);
    EXPECT_TRUE(estimate.message().starts_with("The list of map builds came too slowly: "))
        << estimate.message();
    EXPECT_TRUE(estimate.message().ends_with(" bytes in 1 s")) << estimate.message();
    EXPECT_EQ(server.hits("/b.pmtiles"), 0);
}

}  // namespace
}  // namespace vantrel::maps
