#include "maps/commands/maps_commands.h"

#include <gtest/gtest.h>

#include "maps/library.h"
#include "maps_fixture.h"
#include "vault/temp_folder.h"

namespace vantrel::maps {
namespace {

using namespace testing;

struct Commands {
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::shared_ptr<Maps> maps;

    explicit Commands(std::filesystem::path folder)
        : maps(std::make_shared<Maps>(std::move(folder))) {
        register_maps_commands(table);
        app->states.manage(maps);
    }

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
    EXPECT_EQ(c.call("map_list"), "[]");
    std::filesystem::create_directory(tmp.path() / "maps");
    write_mbtiles(tmp.path() / "maps" / "a.mbtiles", {{"name", "A"}, {"attribution", "x"}});
    const auto size = std::filesystem::file_size(tmp.path() / "maps" / "a.mbtiles");
    EXPECT_EQ(c.call("map_list"),
              R"([{"file":"a.mbtiles","name":"A","bounds":null,"minZoom":0,"maxZoom":14,)"
              R"("format":"pbf","bytes":)" +
                  std::to_string(size) + R"(,"attribution":"x"}])");

    EXPECT_EQ(c.call("map_cancel"), "null");
    EXPECT_TRUE(c.maps->cancel.load());

    EXPECT_EQ(c.call("map_delete", {{"file", "../a.mbtiles"}}), "error: Not a map file");
    EXPECT_EQ(c.call("map_delete", {{"file", "a.mbtiles"}}), "null");
    EXPECT_EQ(c.call("map_list"), "[]");
}

}  // namespace
}  // namespace vantrel::maps
