/*
 * Drives the map commands as the page does, through the request handler, and checks the exact text
 * of each reply. A small harness registers the commands beside a Maps state on a temporary folder,
 * and folds success and failure into one string. Commands that reply at once go through its own
 * call; the asynchronous ones use a local runner that waits for the reply on a shared executor.
 * The last test skips the harness and builds the whole app, to see what its start does with a map
 * that can't be read to an end.
 */
#include "maps/commands/maps_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/fake_shell.h"
#include "maps/builds.h"
#include "maps/library.h"
#include "maps_fixture.h"
#include "runtime/runtime.h"
#include "setup/setup.h"
#include "vault/temp_folder.h"

namespace vantrel::maps {
namespace {

using namespace testing;

// The Maps object is held here and also managed by the app, so a test can look at the same state
// the commands change.
struct Commands {
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::shared_ptr<Maps> maps;

    explicit Commands(std::filesystem::path folder)
        : maps(std::make_shared<Maps>(std::move(folder))) {
        register_maps_commands(table);
        app->states.manage(maps);
    }

    // Only for commands that reply before handle_request returns: the reply writes to a local by
    // reference, so a later one would find it gone. A failure comes back as "error: " and its
    // message.
    std::string call(const std::string& name, Json args = Json::object()) {
        std::string out;
        app::handle_request(
            table, app,
            app::CommandRequest{name, std::move(args), app::Reply([&](Result<std::string> r) {
                                    out = r ? *r : "error: " + r.message();
                                })});
        return out;
    }
};

TEST(MapCommands, ListCancelAndDeleteAnswerThePage) {
    vault::testing::TempFolder tmp;
    Commands c(tmp.path() / "maps");
    // The maps folder doesn't exist yet; that lists as empty, not as an error.
    EXPECT_EQ(c.call("map_list"), "[]");
    std::filesystem::create_directory(tmp.path() / "maps");
    write_mbtiles(tmp.path() / "maps" / "a.mbtiles", {{"name", "A"}, {"attribution", "x"}});
    // Measured instead of written as a number, since the sqlite3 tool decides the size of the
    // file.
    const auto size = std::filesystem::file_size(tmp.path() / "maps" / "a.mbtiles");
    EXPECT_EQ(c.call("map_list"),
              R"([{"file":"a.mbtiles","name":"A","bounds":null,"minZoom":0,"maxZoom":14,)"
              R"("format":"pbf","bytes":)" +
                  std::to_string(size) + R"(,"attribution":"x","problem":null}])");

    EXPECT_EQ(c.call("map_cancel"), "null");
    // The flag is set even though no map work is running.
    EXPECT_TRUE(c.maps->cancel->load());

    EXPECT_EQ(c.call("map_delete", {{"file", "../a.mbtiles"}}), "error: Not a map file");
    EXPECT_EQ(c.call("map_delete", {{"file", "a.mbtiles"}}), "null");
    EXPECT_EQ(c.call("map_list"), "[]");
    // What went wrong, in a sentence naming the file.
    const auto folder = tmp.path() / "maps";
    // a.mbtiles was deleted above and odd.mbtiles is a folder, so both names pass the map file
    // check and fail at the removal.
    std::filesystem::create_directory(folder / "odd.mbtiles");
    EXPECT_EQ(c.call("map_delete", {{"file", "a.mbtiles"}}),
              "error: Couldn't remove " + (folder / "a.mbtiles").string() + ": it doesn't exist");
    EXPECT_EQ(c.call("map_delete", {{"file", "odd.mbtiles"}}),
              "error: Couldn't remove " + (folder / "odd.mbtiles").string() + ": it is a folder");
}

// The asynchronous commands: argument errors before any request, the client's own text when the
// builds list can't be fetched (a closed loopback port), and the import's refusal.
TEST(MapCommands, EstimateDownloadAndImportAnswerThePage) {
    vault::testing::TempFolder tmp;
    Commands c(tmp.path() / "maps");
    c.app->executor = runtime::shared_runtime().executor();
    c.app->states.manage(std::make_shared<MapDownloads>(
        MapBuildService{"http://127.0.0.1:1/builds.json", "http://127.0.0.1:1"}));
    const auto run = [&](const std::string& name, Json args) {
        // The reply runs on the executor and shares ownership of both, so they outlive this call
        // if it returns while the reply is still finishing.
        auto out = std::make_shared<std::atomic<bool>>(false);
        auto text = std::make_shared<std::string>();
        app::handle_request(c.table, c.app,
                            app::CommandRequest{name, std::move(args),
                                                app::Reply([out, text](Result<std::string> r) {
                                                    *text = r ? *r : "error: " + r.message();
                                                    // Stored after the text: the waiting loop reads the
                                                    // text only once it sees the flag.
                                                    out->store(true);
                                                })});
        while (!out->load()) std::this_thread::yield();
        return *text;
    };
    const Json area = {{"west", 5}, {"south", 45}, {"east", 15.5}, {"north", 55}};
    // 256 is one more than a std::uint8_t holds, the type in which plans take a zoom.
    EXPECT_NE(
        run("map_estimate", {{"area", area}, {"maxZoom", 256}}).find("invalid args `maxZoom`"),
        std::string::npos);
    EXPECT_NE(
        run("map_estimate", {{"area", {{"west", 5}}}, {"maxZoom", 3}}).find("invalid args `area`"),
        std::string::npos);
    // Reaching the connection error shows that the arguments were accepted.
    EXPECT_EQ(run("map_estimate", {{"area", area}, {"maxZoom", 3}}),
              "error: Couldn't connect to the server");
    // The same area as an array, in the order west, south, east, north.
    EXPECT_EQ(run("map_estimate", {{"area", Json::array({5, 45, 15.5, 55})}, {"maxZoom", 3}}),
              "error: Couldn't connect to the server");
    EXPECT_EQ(run("map_download", {{"area", area}, {"maxZoom", 3}, {"name", "x"}}),
              "error: Couldn't connect to the server");
    // a.zip was never created, yet the answer is about its type: the ending is checked before the
    // file is looked for.
    EXPECT_EQ(run("map_import", {{"path", (tmp.path() / "a.zip").string()}}),
              "error: Choose an .mbtiles or .pmtiles map file");
    for (const char* name : {"gone.pmtiles", "gone.mbtiles"})
        EXPECT_EQ(run("map_import", {{"path", (tmp.path() / name).string()}}),
                  "error: Couldn't read " + (tmp.path() / name).string() + ": it doesn't exist");
}

// A map file whose tiles are a view that never ends, in the maps folder at start: the start does
// not wait for it, the good map beside it serves once the folder is read, and the list names the
// endless one with its problem.
TEST(MapCommands, TheStartNeverWaitsForAMap) {
    vault::testing::TempFolder tmp;
    const auto folder = tmp.path() / "maps";
    std::filesystem::create_directory(folder);
    write_mbtiles(folder / "good.mbtiles", {}, {{0, 0, 0, sql_blob("tile")}});
    // The recursion counts up from 1 and no n is below 0, so a query on tiles searches on without
    // giving a row.
    run_sqlite(folder / "endless.mbtiles",
               "CREATE TABLE metadata (name TEXT, value TEXT); CREATE VIEW tiles AS WITH "
               "RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS "
               "zoom_level, n AS tile_column, n AS tile_row, x'00' AS tile_data FROM r WHERE n "
               "< 0;");
    auto shell = std::make_shared<app::FakeShell>(tmp.path());
    auto built = setup::setup_app(shell, runtime::shared_runtime().executor());
    ASSERT_TRUE(built) << built.message();
    auto maps = built->app->states.get<Maps>();
    ASSERT_NE(maps, nullptr);
    // The maps are opened on another thread, so the names are copied under the mutex.
    const auto open_files = [&] {
        std::lock_guard lock(maps->open_mutex);
        std::vector<std::string> files;
        for (const auto& m : maps->open_maps) files.push_back(m->file);
        return files;
    };
    while (open_files().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_files(), std::vector<std::string>{"good.mbtiles"});
    const auto listed = list_map_folder(folder);
    ASSERT_EQ(listed.size(), 2u);
    // Compared both ways: the endless map must have a problem and the good one must not.
    for (const auto& info : listed)
        EXPECT_EQ(info.problem.has_value(), info.file == "endless.mbtiles") << info.file;
}

}  // namespace
}  // namespace vantrel::maps
