#include "maps/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include <algorithm>

#include "maps/tiles.h"
#include "maps_fixture.h"
#include "runtime/clock.h"
#include "vault/files.h"
#include "vault/temp_folder.h"

namespace vantrel::maps {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string info_text(const MapInfo& info) {
    std::string out;
    write_map_info(out, info);
    return out;
}

TEST(MapLibrary, MetadataRowsGiveTheMapInfoInItsKeyOrder) {
    vault::testing::TempFolder tmp;
    const fs::path file = tmp.path() / "alps.mbtiles";
    write_mbtiles(file, {{"name", "Alps"},
                         {"bounds", "5.5, 45, 10.25,47.75"},
                         {"minzoom", "+3"},
                         {"maxzoom", "12"},
                         {"format", "pbf"},
                         {"attribution", "(c) someone"},
                         {"name", "Alps later"}});
    auto info = read_mbtiles_metadata(file);
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info_text(*info),
              R"({"file":"alps.mbtiles","name":"Alps later","bounds":{"west":5.5,"south":45.0,)"
              R"("east":10.25,"north":47.75},"minZoom":3,"maxZoom":12,"format":"pbf","bytes":)" +
                  std::to_string(fs::file_size(file)) +
                  R"(,"attribution":"(c) someone","problem":null})");
}

TEST(MapLibrary, MissingOrUnreadableRowsFallBack) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rows;
        std::string name;
        std::optional<Bounds> bounds;
        int min_zoom, max_zoom;
        std::string format;
    };
    const std::vector<Case> cases = {
        {{}, "plain", std::nullopt, 0, 14, "pbf"},
        {{{"name", ""}, {"minzoom", "3.0"}, {"maxzoom", "300"}}, "", std::nullopt, 0, 14, "pbf"},
        {{{"minzoom", "-1"}, {"maxzoom", " 5"}, {"format", "jpg"}},
         "plain",
         std::nullopt,
         0,
         14,
         "jpg"},
        {{{"bounds", "1,2,3"}}, "plain", std::nullopt, 0, 14, "pbf"},
        {{{"bounds", "1,2,3,4,5"}}, "plain", std::nullopt, 0, 14, "pbf"},
        {{{"bounds", "1,x,2,,3, 4"}}, "plain", Bounds{1, 2, 3, 4}, 0, 14, "pbf"},
        {{{"bounds", "nan,1,2,3,inf,4"}}, "plain", Bounds{1, 2, 3, 4}, 0, 14, "pbf"},
        {{{"bounds", "1e1,-INF,+1,-2.5,3.,.5"}}, "plain", Bounds{1, -2.5, 3, 0.5}, 0, 14, "pbf"},
    };
    vault::testing::TempFolder tmp;
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = tmp.path() / std::to_string(n++);
        fs::create_directory(dir);
        write_mbtiles(dir / "plain.mbtiles.mbtiles", c.rows);
        auto info = read_mbtiles_metadata(dir / "plain.mbtiles.mbtiles");
        ASSERT_TRUE(info) << info.message();
        EXPECT_EQ(info->name, c.name);
        EXPECT_EQ(info->bounds, c.bounds);
        EXPECT_EQ(info->min_zoom, c.min_zoom);
        EXPECT_EQ(info->max_zoom, c.max_zoom);
        EXPECT_EQ(info->format, c.format);
    }
}

// Bounds off the globe refuse the map with a sentence, rather than being listed as they are;
// the globe's own edges are bounds like any other. The sentence reaches the user: the import
// passes it on, and the list shows the map with it.
TEST(MapLibrary, BoundsOffTheGlobeAreRefused) {
    const std::pair<std::string, bool> cases[] = {
        {"1000,-95,3,4", false}, {"-180.0000001,0,0,1", false}, {"-180.5,0,1,1", false},
        {"0,0,180.1,1", false},  {"0,-90.1,1,1", false},        {"0,0,1,91", false},
        {"0,10,1,5", false},     {"-180,-90,180,90", true},     {"170,-10,-170,10", true},
    };
    vault::testing::TempFolder tmp;
    for (const auto& [bounds, usable] : cases) {
        const fs::path file = tmp.path() / "map.mbtiles";
        fs::remove(file);
        write_mbtiles(file, {{"bounds", bounds}});
        auto info = read_mbtiles_metadata(file);
        EXPECT_EQ(info.ok(), usable) << bounds;
        if (!usable && !info) {
            EXPECT_EQ(info.message(), "The map's bounds (" + bounds +
                                          ") lie off the globe: longitudes go from -180 to 180 "
                                          "and latitudes from -90 to 90, south of north");
        }
        Maps maps(tmp.path() / "maps");
        fs::remove_all(maps.folder);
        auto imported = import_mbtiles(maps, file);
        EXPECT_EQ(imported.ok(), usable) << bounds;
        if (!usable && !imported) {
            EXPECT_EQ(imported.message(), "Not a usable MBTiles map: " + info.message());
        }
        const fs::path shown = tmp.path() / "shown";
        fs::create_directories(shown);
        fs::copy_file(file, shown / "listed.mbtiles", fs::copy_options::overwrite_existing);
        const auto listed = list_map_folder(shown);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].problem,
                  usable ? std::nullopt : std::optional<std::string>(info.message()));
    }
}

// What SQLite says of a file it can't use reaches the user in our words, SQLite's own after them:
// from the reader, in the map list, and from the import.
TEST(MapLibrary, RefusalsSayWhatIsWrongWithTheFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"words",
         [](const fs::path& p) { std::ofstream(p) << "not a database at all, just words"; },
         "The file isn't an SQLite database, so it can't be an MBTiles map (file is not a "
         "database)"},
        {"no-metadata", [](const fs::path& p) { run_sqlite(p, "CREATE TABLE tiles (x);"); },
         "The map file has no metadata table, which every MBTiles map has (no such table: "
         "metadata)"},
        {"no-tiles",
         [](const fs::path& p) { run_sqlite(p, "CREATE TABLE metadata (name, value);"); },
         "The map file has no tiles table, where an MBTiles map keeps its tiles (no such table: "
         "tiles)"},
        {"huge-value",
         [](const fs::path& p) {
             run_sqlite(p,
                        "CREATE TABLE tiles (x); CREATE TABLE metadata (name, value);"
                        "INSERT INTO metadata VALUES ('name', CAST(zeroblob(" +
                            std::to_string(kMaxMapValueBytes + 1) + ") AS TEXT));");
         },
         "The map file holds a value larger than 64 MiB, far more than a map needs (string or "
         "blob too big)"},
        {"number",
         [](const fs::path& p) {
             run_sqlite(p,
                        "CREATE TABLE tiles (x); CREATE TABLE metadata (name, value);"
                        "INSERT INTO metadata VALUES ('maxzoom', 12);");
         },
         "The map's metadata holds a name or value that isn't text (Invalid column type Integer "
         "at index: 1, name: value (expected Text))"},
        {"cut-short",
         [](const fs::path& p) {
             write_mbtiles(p, {{"name", "x"}}, {{0, 0, 0, sql_blob("tile")}});
             fs::resize_file(p, 4096);
         },
         "The map file is damaged (database disk image is malformed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vault::testing::TempFolder tmp;
        const fs::path dir = tmp.path() / "maps";
        fs::create_directory(dir);
        const fs::path file = dir / (std::string(c.name) + ".mbtiles");
        c.make(file);
        EXPECT_EQ(read_mbtiles_metadata(file).message(), c.problem);
        const auto listed = list_map_folder(dir);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].problem, c.problem);
        Maps other(tmp.path() / "other");
        EXPECT_EQ(import_mbtiles(other, file).message(), "Not a usable MBTiles map: " + c.problem);
    }
}

// The listed maps that can be used, in the list's order.
std::vector<std::string> usable_files(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& info : list_map_folder(dir))
        if (!info.problem) files.push_back(info.file);
    return files;
}

TEST(MapLibrary, ScanKeepsUsableMapsNewestFirst) {
    vault::testing::TempFolder tmp;
    const fs::path& dir = tmp.path();
    write_mbtiles(dir / "old.mbtiles", {});
    write_mbtiles(dir / "new.mbtiles", {}, {{0, 0, 0, sql_blob("x")}});
    write_mbtiles(dir / "CAPS.MBTILES", {});
    write_mbtiles(dir / ".mbtiles", {});
    run_sqlite(dir / "number.mbtiles",
               "CREATE TABLE metadata (name, value); CREATE TABLE tiles (x);"
               "INSERT INTO metadata VALUES ('maxzoom', 12);");
    run_sqlite(dir / "no-tiles.mbtiles", "CREATE TABLE metadata (name, value);");
    std::ofstream(dir / "text.mbtiles") << "not a database at all, just some words in a file";
    set_modified(dir / "old.mbtiles", 100);
    set_modified(dir / "new.mbtiles", 10);
    EXPECT_EQ(usable_files(dir), (std::vector<std::string>{"new.mbtiles", "old.mbtiles"}));
    EXPECT_TRUE(usable_files(dir / "missing").empty());

    Maps maps(dir / "missing");
    EXPECT_TRUE(reload_maps(maps));
    EXPECT_TRUE(maps.open_maps.empty());
}

// A FIFO named like a map is never opened (an open would wait for a writer for ever): the
// listing, the reload and the import pass it by. A writer stands by so that an open shows as
// a reader's close on the FIFO, not as a hang.
TEST(MapLibrary, AFifoNamedLikeAMapIsNeverOpened) {
    vault::testing::TempFolder tmp;
    const fs::path dir = tmp.path() / "maps";
    fs::create_directory(dir);
    write_mbtiles(dir / "real.mbtiles", {});
    const fs::path fifo = dir / "pipe.mbtiles";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> released{false};
    std::thread writer([&] {
        while (!released) ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    });

    EXPECT_EQ(usable_files(dir), std::vector<std::string>{"real.mbtiles"});
    Maps maps(dir);
    EXPECT_TRUE(reload_maps(maps));
    EXPECT_EQ(maps.open_maps.size(), 1u);
    EXPECT_EQ(import_mbtiles(maps, fifo).message(), kNotRegularMapText);
    EXPECT_EQ(read_mbtiles_metadata(fifo).message(), kNotRegularMapText);
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened for reading";

    released = true;
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(reader);
    ::close(watch);
}

TEST(MapLibrary, SlugsOfTitles) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Map (2024)", "my-map-2024"},
        {"---", "map"},
        {"", "map"},
        {"  Straße am Überweg \t", "straße-am-Überweg"},
        {"ÄRGER", "Ärger"},
        {"a__b..c", "a-b-c"},
        {std::string(70, 'x'), std::string(60, 'x')},
        {std::string(59, 'x') + " y", std::string(59, 'x') + "-"},
    };
    for (const auto& [title, slug] : cases) EXPECT_EQ(map_file_slug(title), slug) << title;
}

TEST(MapLibrary, ImportCopiesUnderTheSlugAndRefusesATakenName) {
    vault::testing::TempFolder tmp;
    const fs::path source = tmp.path() / "My Area.mbtiles";
    write_mbtiles(source, {}, {{0, 0, 0, sql_blob("tile")}});
    set_modified(source, 1000);
    Maps maps(tmp.path() / "data" / "maps");
    auto info = import_mbtiles(maps, source);
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info->file, "my-area.mbtiles");
    EXPECT_EQ(info->name, "my-area");
    EXPECT_EQ(fs::last_write_time(maps.folder / "my-area.mbtiles"), fs::last_write_time(source));
    EXPECT_FALSE(fs::exists(maps.folder / "my-area.mbtiles.part"));
    ASSERT_EQ(maps.open_maps.size(), 1u);  // reloaded: the new map serves tiles at once
    EXPECT_EQ(tiles_protocol_handler(maps, "/v/0/0/0").body, "tile");

    auto again = import_mbtiles(maps, source);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.message(), "A map with that name is already here");

    const fs::path unusable = tmp.path() / "bad.mbtiles";
    run_sqlite(unusable,
               "CREATE TABLE metadata (name, value); CREATE TABLE tiles (x);"
               "INSERT INTO metadata VALUES ('minzoom', 1);");
    auto refused = import_mbtiles(maps, unusable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "Not a usable MBTiles map: The map's metadata holds a name or value that isn't "
              "text (Invalid column type Integer at index: 1, name: value (expected Text))");
}

// A map in WAL mode whose tiles table is only in its -wal file, left as a writer that was cut off
// leaves it.
void write_wal_map(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE metadata (name TEXT, value TEXT); INSERT INTO metadata VALUES ('name', "
        "'Wal'); PRAGMA wal_checkpoint(TRUNCATE);"
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
        "tile_data BLOB); INSERT INTO tiles VALUES (0, 0, 0, x'77616c');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    ASSERT_GT(fs::file_size(fs::path(path.string() + "-wal")), 0u);
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The import reads the source with its -wal: the copy holds the tiles, stands alone in the
// folder as one file (what an import cut off by a power cut left under its name gone), and the
// source keeps its -wal.
TEST(MapLibrary, ImportOfAMapInWalModeCopiesWhatItsWalHolds) {
    vault::testing::TempFolder tmp;
    const fs::path source = tmp.path() / "wal.mbtiles";
    write_wal_map(source);
    Maps maps(tmp.path() / "maps");
    // What a power cut during an earlier import of the same name leaves goes first.
    ASSERT_TRUE(vault::create_private_folders(maps.folder));
    std::ofstream(maps.folder / "wal.mbtiles.part") << "half a copy";
    std::ofstream(maps.folder / "wal.mbtiles.part-journal") << "its journal";
    auto info = import_mbtiles(maps, source);
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info->name, "Wal");
    EXPECT_EQ(tiles_protocol_handler(maps, "/v/0/0/0").body, "wal");
    EXPECT_EQ(folder_names(maps.folder), std::vector<std::string>{"wal.mbtiles"});
    EXPECT_TRUE(fs::exists(source.string() + "-wal"));
    auto listed = list_map_folder(maps.folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].problem, std::nullopt);
}

// A failure at any step of the import leaves nothing behind: the folder holds what it held, the
// open maps are as they were, and the same import then succeeds.
TEST(MapLibrary, AnImportThatFailsAtAnyStepLeavesNothingBehind) {
    const ImportStep steps[] = {ImportStep::create_folder, ImportStep::copy,
                                ImportStep::keep_time,     ImportStep::check_copy,
                                ImportStep::rename,        ImportStep::reload,
                                ImportStep::read_back};
    for (const ImportStep failing : steps) {
        SCOPED_TRACE(static_cast<int>(failing));
        vault::testing::TempFolder tmp;
        const fs::path source = tmp.path() / "wal.mbtiles";
        write_wal_map(source);
        Maps maps(tmp.path() / "maps");
        ASSERT_TRUE(vault::create_private_folders(maps.folder));
        write_mbtiles(maps.folder / "other.mbtiles", {}, {{0, 0, 0, sql_blob("other")}});
        ASSERT_TRUE(reload_maps(maps));
        std::vector<ImportStep> seen;
        maps.import_fault = [&](ImportStep step) -> Status {
            seen.push_back(step);
            if (step == failing) return fail("Injected failure");
            return {};
        };
        auto info = import_mbtiles(maps, source);
        ASSERT_FALSE(info);
        EXPECT_NE(info.message().find("Injected failure"), std::string::npos) << info.message();
        EXPECT_EQ(seen.back(), failing);
        EXPECT_EQ(folder_names(maps.folder), std::vector<std::string>{"other.mbtiles"});
        ASSERT_EQ(maps.open_maps.size(), 1u);
        EXPECT_EQ(maps.open_maps[0]->file, "other.mbtiles");
        EXPECT_EQ(tiles_protocol_handler(maps, "/v/0/0/0").body, "other");

        maps.import_fault = nullptr;
        auto again = import_mbtiles(maps, source);
        ASSERT_TRUE(again) << again.message();
        EXPECT_EQ(folder_names(maps.folder),
                  (std::vector<std::string>{"other.mbtiles", "wal.mbtiles"}));
    }
}

// A copy cut short (here by a file size limit, as a full disk would) is told naming the map
// being written, the system's text as its cause; the part copied goes.
TEST(MapLibrary, ImportThatCannotCopySaysWhy) {
    vault::testing::TempFolder tmp;
    const fs::path source = tmp.path() / "big.mbtiles";
    write_mbtiles(source, {}, {{0, 0, 0, sql_blob(std::string(64 << 10, 't'))}});
    Maps maps(tmp.path() / "maps");
    ASSERT_TRUE(vault::create_private_folders(maps.folder));
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto info = import_mbtiles(maps, source);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(info);
    const std::string named = "Couldn't write " + (maps.folder / "big.mbtiles").string();
    EXPECT_EQ(info.message().substr(0, named.size()), named);
    EXPECT_FALSE(info.error().cause.empty());
    EXPECT_TRUE(fs::is_empty(maps.folder));
}

// A source whose time the copy can't take (year 2603, past what the file clock holds): the
// failure is told in a sentence with the system's text as its cause, and the copy is gone.
TEST(MapLibrary, ImportThatCannotKeepTheTimeSaysWhy) {
    vault::testing::TempFolder tmp;
    const fs::path source = tmp.path() / "late.mbtiles";
    write_mbtiles(source, {}, {{0, 0, 0, sql_blob("tile")}});
    const timespec times[2] = {{20'000'000'000, 0}, {20'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    Maps maps(tmp.path() / "maps");
    auto info = import_mbtiles(maps, source);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.message(), "Couldn't give the copied map the time of the original");
    EXPECT_EQ(info.error().cause, std::generic_category().message(EOVERFLOW));
    EXPECT_TRUE(fs::is_empty(maps.folder));
}

TEST(MapLibrary, DeleteRefusesWhatIsNotAMapFileName) {
    vault::testing::TempFolder tmp;
    write_mbtiles(tmp.path() / "a.mbtiles", {}, {{0, 0, 0, sql_blob("a")}});
    std::ofstream(tmp.path() / "keep.MBTILES") << "x";
    Maps maps(tmp.path());
    ASSERT_TRUE(reload_maps(maps));
    ASSERT_EQ(maps.open_maps.size(), 1u);
    for (const std::string& name :
         std::vector<std::string>{"../a.mbtiles", "sub\\a.mbtiles", "keep.MBTILES", "a",
                                  std::string("a.mbtiles\0x.mbtiles", 19)}) {
        auto r = delete_map(maps, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.message(), "Not a map file");
    }
    auto missing = delete_map(maps, "gone.mbtiles");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.message(),
              "Couldn't remove " + (tmp.path() / "gone.mbtiles").string() + ": it doesn't exist");

    EXPECT_TRUE(delete_map(maps, "a.mbtiles"));
    EXPECT_TRUE(maps.open_maps.empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "a.mbtiles"));
    EXPECT_TRUE(fs::exists(tmp.path() / "keep.MBTILES"));
}

// Views that never end, as a map file may hold them: a recursive one that never yields a row, and
// one that yields rows for ever.
constexpr const char* kEndlessRows =
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)";
const std::string kEndlessTiles =
    std::string("CREATE TABLE metadata (name TEXT, value TEXT); CREATE VIEW tiles AS ") +
    kEndlessRows +
    " SELECT n AS zoom_level, n AS tile_column, n AS tile_row, x'00' AS tile_data FROM r WHERE n "
    "< 0;";
const std::string kEndlessMetadata =
    std::string(
        "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data); CREATE VIEW "
        "metadata AS ") +
    kEndlessRows + " SELECT 'k' AS name, 'v' AS value FROM r WHERE n < 0;";
const std::string kCountlessMetadata =
    std::string(
        "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data); CREATE VIEW "
        "metadata AS ") +
    kEndlessRows + " SELECT 'k' || n AS name, 'v' AS value FROM r;";

MapLimits small_limits() {
    MapLimits limits;
    limits.steps = 2'000'000;
    return limits;
}

// Each endless file is refused with a sentence by the reader, listed with it, left out of the
// open maps beside a good one, and refused by the import with the same sentence.
TEST(MapLibrary, AFileThatNeverEndsIsRefusedWithinTheLimits) {
    const std::string too_long = map_too_long_text(small_limits());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kEndlessTiles, too_long},
        {kEndlessMetadata, too_long},
        {kCountlessMetadata, "The map's metadata has more than 10000 rows"},
    };
    for (const auto& [schema, problem] : cases) {
        vault::testing::TempFolder tmp;
        const fs::path dir = tmp.path() / "maps";
        fs::create_directory(dir);
        write_mbtiles(dir / "good.mbtiles", {}, {{0, 0, 0, sql_blob("tile")}});
        run_sqlite(tmp.path() / "endless.mbtiles", schema);
        fs::copy_file(tmp.path() / "endless.mbtiles", dir / "endless.mbtiles");
        set_modified(dir / "good.mbtiles", 100);

        auto read = read_mbtiles_metadata(dir / "endless.mbtiles", small_limits());
        ASSERT_FALSE(read) << schema;
        EXPECT_EQ(read.message(), problem);
        const auto listed = list_map_folder(dir, small_limits());
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].file, "endless.mbtiles");
        EXPECT_EQ(listed[0].problem, problem);
        EXPECT_EQ(listed[1].problem, std::nullopt);

        Maps maps(dir);
        maps.limits = small_limits();
        ASSERT_TRUE(reload_maps(maps));
        ASSERT_EQ(maps.open_maps.size(), 1u);
        EXPECT_EQ(maps.open_maps[0]->file, "good.mbtiles");

        Maps other(tmp.path() / "other");
        other.limits = small_limits();
        EXPECT_EQ(import_mbtiles(other, tmp.path() / "endless.mbtiles").message(),
                  "Not a usable MBTiles map: " + problem);
        EXPECT_FALSE(fs::exists(other.folder / "endless.mbtiles"));
    }
}

// The time bound holds on its own, on the library's clock: with steps to spare, a view that
// never ends is cut once the clock has passed the limit.
TEST(MapLibrary, AnEndlessViewIsCutWhenItsTimeIsUp) {
    vault::testing::TempFolder tmp;
    run_sqlite(tmp.path() / "endless.mbtiles", kEndlessTiles);
    auto clock = std::make_shared<runtime::ManualClock>();
    MapLimits limits;
    limits.steps = UINT64_MAX;
    limits.clock = clock;
    auto reading = std::async(std::launch::async, [&] {
        return read_mbtiles_metadata(tmp.path() / "endless.mbtiles", limits);
    });
    while (reading.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        clock->advance(std::chrono::seconds(1));
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.message(), map_too_long_text(limits));
}

// A map whose tiles view turns endless after it was opened: the lookup that meets it is cut, the
// other map still answers it, and that map serves nothing more until the maps are read again.
TEST(MapLibrary, ATileLookupThatNeverEndsStopsThatMapOnly) {
    vault::testing::TempFolder tmp;
    const fs::path& dir = tmp.path();
    write_mbtiles(dir / "good.mbtiles", {}, {{1, 1, 1, sql_blob("good")}});
    run_sqlite(dir / "turns.mbtiles",
               std::string("CREATE TABLE metadata (name TEXT, value TEXT);"
                           "CREATE TABLE own (zoom_level, tile_column, tile_row, tile_data);"
                           "INSERT INTO own VALUES (0, 0, 0, x'6f776e');"
                           "CREATE VIEW tiles AS SELECT * FROM own UNION ALL SELECT * FROM (") +
                   kEndlessRows + " SELECT n % 30, n % 7, n % 5, x'00' FROM r WHERE n < 0);");
    set_modified(dir / "good.mbtiles", 100);
    Maps maps(dir);
    maps.limits = small_limits();
    ASSERT_TRUE(reload_maps(maps));
    ASSERT_EQ(maps.open_maps.size(), 2u);
    ASSERT_EQ(maps.open_maps[0]->file, "turns.mbtiles");
    auto own = mbtiles_lookup(maps, 'v', 0, 0, 0);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->bytes, "own");
    auto other = mbtiles_lookup(maps, 'v', 1, 1, 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->bytes, "good");
    EXPECT_TRUE(maps.open_maps[0]->stalled);
    EXPECT_FALSE(mbtiles_lookup(maps, 'v', 0, 0, 0));
    ASSERT_TRUE(reload_maps(maps));
    EXPECT_TRUE(mbtiles_lookup(maps, 'v', 0, 0, 0));
}

// A text of 4 MB and a view that looks for 1 MB of it in it with instr(): one call, one step of
// SQLite's, that takes minutes.
const std::string kBigText =
    "CREATE TABLE big (t TEXT); INSERT INTO big VALUES (replace(hex(zeroblob(2000000)), '0', "
    "'a'));";
const std::string kSlowValue = "instr(t || 'b', substr(t, 1, 1000000) || 'b')";

// A function no map needs refuses the file with a sentence before it runs, whether in the
// metadata or in the tiles; the functions a tile table may use, in a view of the shape map
// writers use, still read.
TEST(MapLibrary, AFunctionNoMapNeedsRefusesTheFileBeforeItRuns) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kBigText +
             "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
             "CREATE VIEW metadata AS SELECT 'name' AS name, CAST(" +
             kSlowValue + " AS TEXT) AS value FROM big;",
         "instr"},
        {kBigText +
             "CREATE TABLE metadata (name TEXT, value TEXT);"
             "CREATE VIEW tiles AS SELECT 0 AS zoom_level, 0 AS tile_column, 0 AS "
             "tile_row, CAST(" +
             kSlowValue + " AS BLOB) AS tile_data FROM big;",
         "instr"},
        {"CREATE TABLE metadata (name TEXT, value TEXT); CREATE TABLE t (a, b, c, d);"
         "CREATE VIEW tiles AS SELECT a AS zoom_level, b AS tile_column, c AS tile_row, d AS "
         "tile_data FROM t WHERE d LIKE '%x%';",
         "like"},
    };
    for (const auto& [schema, function] : cases) {
        SCOPED_TRACE(schema);
        vault::testing::TempFolder tmp;
        const fs::path dir = tmp.path() / "maps";
        fs::create_directory(dir);
        run_sqlite(dir / "slow.mbtiles", schema);
        const std::string problem =
            "The map file runs the function " + function +
            "(), which no map needs and which can take minutes on a large value; the file isn't "
            "used";
        EXPECT_EQ(read_mbtiles_metadata(dir / "slow.mbtiles").message(), problem);
        const auto listed = list_map_folder(dir);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].problem, problem);
        Maps other(tmp.path() / "other");
        EXPECT_EQ(import_mbtiles(other, dir / "slow.mbtiles").message(),
                  "Not a usable MBTiles map: " + problem);
    }

    vault::testing::TempFolder tmp;
    run_sqlite(tmp.path() / "views.mbtiles",
               "CREATE TABLE metadata (name TEXT, value TEXT);"
               "CREATE TABLE map (zoom_level, tile_column, tile_row, tile_id);"
               "CREATE TABLE images (tile_id, tile_data);"
               "INSERT INTO map VALUES (0, 0, 0, 'a'); INSERT INTO images VALUES ('a', x'7669');"
               "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS "
               "tile_column, map.tile_row AS tile_row, ifnull(images.tile_data, x'') AS "
               "tile_data FROM map JOIN images ON images.tile_id = map.tile_id "
               "WHERE length(images.tile_id) > 0;");
    Maps maps(tmp.path());
    ASSERT_TRUE(reload_maps(maps));
    EXPECT_EQ(tiles_protocol_handler(maps, "/v/0/0/0").body, "vi");
}

// Waits until `done` is ready, moving the clock on by 100 ms while it isn't. A wait that goes on
// past a minute of real time fails the test.
template <class T>
void advance_until(runtime::ManualClock& clock, std::future<T>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "still waiting after a minute";
            break;
        }
        clock.advance(std::chrono::milliseconds(100));
    }
}

// Waits, on real time and at most a minute, until `ready` holds.
template <class F>
bool eventually(F ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// Ten files that take longer than the time of one question: the list as a whole stops at its own
// bound, names the files it had no time for, and reads each file again only once it changed, so
// that later lists go on where the earlier ones stopped and then answer without reading.
TEST(MapLibrary, TheMapListIsBoundedAsAWholeAndReadsOnlyWhatChanged) {
    vault::testing::TempFolder tmp;
    const fs::path dir = tmp.path() / "maps";
    fs::create_directory(dir);
    for (int i = 0; i < 10; ++i) run_sqlite(dir / fmt::format("slow{}.mbtiles", i), kEndlessTiles);
    write_mbtiles(dir / "good.mbtiles", {{"name", "Good"}});
    auto clock = std::make_shared<runtime::ManualClock>();
    Maps maps(dir);
    maps.limits.steps = UINT64_MAX;
    maps.limits.clock = clock;
    const std::string too_long = map_too_long_text(maps.limits);

    auto list = [&] { return std::async(std::launch::async, [&] { return list_maps(maps); }); };
    auto count = [](const std::vector<MapInfo>& infos, const std::optional<std::string>& p) {
        return std::count_if(infos.begin(), infos.end(),
                             [&](const MapInfo& i) { return i.problem == p; });
    };
    std::size_t refused = 0;
    for (int round = 0; refused < 10; ++round) {
        ASSERT_LT(round, 10);
        auto listing = list();
        advance_until(*clock, listing);
        const auto infos = listing.get();
        ASSERT_EQ(infos.size(), 11u);
        const auto now_refused = static_cast<std::size_t>(count(infos, too_long));
        EXPECT_GT(now_refused, refused);  // each list reads files the one before had no time for
        refused = now_refused;
        EXPECT_EQ(static_cast<std::size_t>(count(infos, std::string(kMapNotReadInTimeText))),
                  10 - refused);
        EXPECT_EQ(count(infos, std::nullopt), 1);
    }
    // Nothing changed: the list answers without reading, the clock standing still.
    auto cached = list();
    ASSERT_TRUE(eventually(
        [&] { return cached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(cached.get().size(), 11u);
    // A file that changed is read again: the slow one takes the clock to end, the good one
    // shows what it holds now.
    set_modified(dir / "slow3.mbtiles", 5);
    write_mbtiles(tmp.path() / "good.mbtiles", {{"name", "Better"}});
    fs::rename(tmp.path() / "good.mbtiles", dir / "good.mbtiles");
    auto changed = list();
    ASSERT_TRUE(eventually([&] { return clock->pending_timers() > 0; }));
    advance_until(*clock, changed);
    const auto infos = changed.get();
    EXPECT_EQ(count(infos, too_long), 10);
    const auto good = std::find_if(infos.begin(), infos.end(),
                                   [](const MapInfo& i) { return i.file == "good.mbtiles"; });
    ASSERT_NE(good, infos.end());
    EXPECT_EQ(good->name, "Better");
}

// The maps that serve are read each within its own time, however long the others took: a good
// map behind three slow ones, newer, is opened although the three take longer than a list.
TEST(MapLibrary, AGoodMapBehindSlowOnesStillServes) {
    vault::testing::TempFolder tmp;
    const fs::path& dir = tmp.path();
    write_mbtiles(dir / "good.mbtiles", {}, {{0, 0, 0, sql_blob("good")}});
    set_modified(dir / "good.mbtiles", 100);
    for (int i = 0; i < 3; ++i) run_sqlite(dir / fmt::format("slow{}.mbtiles", i), kEndlessTiles);
    auto clock = std::make_shared<runtime::ManualClock>();
    Maps maps(dir);
    maps.limits.steps = UINT64_MAX;
    maps.limits.clock = clock;
    auto reloading = std::async(std::launch::async, [&] { return reload_maps(maps); });
    advance_until(*clock, reloading);
    ASSERT_TRUE(reloading.get());
    ASSERT_EQ(maps.open_maps.size(), 1u);
    EXPECT_EQ(tiles_protocol_handler(maps, "/v/0/0/0").body, "good");
}

// A lookup held up in one map (a raster map whose tiles view never ends) holds up no lookup in
// another: a vector tile is answered while the raster lookup still runs, which ends when its
// time is up.
TEST(MapLibrary, OneSlowMapDelaysNoOther) {
    vault::testing::TempFolder tmp;
    const fs::path& dir = tmp.path();
    write_mbtiles(dir / "good.mbtiles", {}, {{0, 0, 0, sql_blob("good")}});
    run_sqlite(dir / "turns.mbtiles",
               std::string("CREATE TABLE metadata (name TEXT, value TEXT);"
                           "INSERT INTO metadata VALUES ('format', 'png');"
                           "CREATE TABLE own (zoom_level, tile_column, tile_row, tile_data);"
                           "INSERT INTO own VALUES (0, 0, 0, x'6f776e');"
                           "CREATE VIEW tiles AS SELECT * FROM own UNION ALL SELECT * FROM (") +
                   kEndlessRows + " SELECT n % 30, n % 7, n % 5, x'00' FROM r WHERE n < 0);");
    auto clock = std::make_shared<runtime::ManualClock>();
    Maps maps(dir);
    maps.limits.steps = UINT64_MAX;
    maps.limits.clock = clock;
    auto reloading = std::async(std::launch::async, [&] { return reload_maps(maps); });
    advance_until(*clock, reloading);
    ASSERT_TRUE(reloading.get());
    ASSERT_EQ(maps.open_maps.size(), 2u);

    auto raster =
        std::async(std::launch::async, [&] { return mbtiles_lookup(maps, 'r', 3, 1, 1); });
    ASSERT_TRUE(eventually([&] { return clock->pending_timers() > 0; }));
    auto vector =
        std::async(std::launch::async, [&] { return mbtiles_lookup(maps, 'v', 0, 0, 0); });
    ASSERT_TRUE(eventually(
        [&] { return vector.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto tile = vector.get();
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->bytes, "good");
    EXPECT_EQ(raster.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    advance_until(*clock, raster);
    EXPECT_FALSE(raster.get());
}

// A tile request has its time as a whole: behind a first slow map, cut at its own limit, the
// request runs out of time on the second, and asks no more maps; only the first map is stopped.
TEST(MapLibrary, ATileRequestIsBoundedAsAWhole) {
    vault::testing::TempFolder tmp;
    const fs::path& dir = tmp.path();
    write_mbtiles(dir / "good.mbtiles", {}, {{0, 0, 0, sql_blob("good")}});
    set_modified(dir / "good.mbtiles", 100);
    for (int i = 0; i < 3; ++i) {
        const fs::path file = dir / fmt::format("slow{}.mbtiles", i);
        run_sqlite(file,
                   std::string("CREATE TABLE metadata (name TEXT, value TEXT);"
                               "CREATE TABLE own (zoom_level, tile_column, tile_row, tile_data);"
                               "INSERT INTO own VALUES (9, 9, 9, x'00');"
                               "CREATE VIEW tiles AS SELECT * FROM own UNION ALL SELECT * FROM "
                               "(") +
                       kEndlessRows + " SELECT n % 30, n % 7, n % 5, x'00' FROM r WHERE n < 0);");
        set_modified(file, 10 * (3 - i));  // slow2 newest
    }
    auto clock = std::make_shared<runtime::ManualClock>();
    Maps maps(dir);
    maps.limits.steps = UINT64_MAX;
    maps.limits.clock = clock;
    maps.limits.tile_time = std::chrono::seconds(1);
    maps.limits.tile_request_time = std::chrono::milliseconds(1500);
    auto reloading = std::async(std::launch::async, [&] { return reload_maps(maps); });
    advance_until(*clock, reloading);
    ASSERT_TRUE(reloading.get());
    ASSERT_EQ(maps.open_maps.size(), 4u);
    ASSERT_EQ(maps.open_maps[0]->file, "slow2.mbtiles");

    auto lookup =
        std::async(std::launch::async, [&] { return mbtiles_lookup(maps, 'v', 0, 0, 0); });
    advance_until(*clock, lookup);
    EXPECT_FALSE(lookup.get());
    EXPECT_TRUE(maps.open_maps[0]->stalled);
    EXPECT_FALSE(maps.open_maps[1]->stalled);
    EXPECT_FALSE(maps.open_maps[2]->stalled);
}

}  // namespace
}  // namespace vantrel::maps
