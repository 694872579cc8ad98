#include "maps/commands/maps_commands.h"

#include "maps/library.h"

namespace vantrel::maps {

using app::Arg;
using app::State;

void register_maps_commands(app::CommandTable& table) {
    table.sync(
        "map_list",
        [](std::shared_ptr<Maps> maps) { return map_infos_json(scan_map_folder(maps->folder)); },
        State<Maps>{"maps"});
    table.sync(
        "map_cancel", [](std::shared_ptr<Maps> maps) { cancel_map_work(*maps); },
        State<Maps>{"maps"});
    table.sync(
        "map_delete",
        [](std::shared_ptr<Maps> maps, std::string file) { return delete_map(*maps, file); },
        State<Maps>{"maps"}, Arg<std::string>{"file"});
}

}  // namespace vantrel::maps
