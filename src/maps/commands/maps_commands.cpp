/*
 * Connects the map commands to the map library: JSON arguments are read into a zoom byte and an
 * area, each command name is bound to its handler and the state it needs, and results go back as
 * JSON. Import, estimate and download run as coroutines that pass on the library's error or turn
 * its result into JSON. Import and download also report their progress as "mapProgress" events
 * through the application's shell.
 */
#include "maps/commands/maps_commands.h"

#include <fmt/format.h>

#include "maps/builds.h"
#include "maps/extract.h"

namespace vantrel::app {

// Reads the value as a u32 first, so whatever that reader refuses is refused here too, with the
// type name in its message adjusted. The range is checked afterwards: 255 passes, 256 is refused
// with "invalid value: integer `256`, expected u8".
Result<std::uint8_t> ArgReader<std::uint8_t>::read(const Json& v) {
    auto wide = ArgReader<std::uint32_t>::read(v);
    if (!wide) {
        // Only the last "u32" is exchanged, so one that occurs earlier in the message stays as it
        // is: a text ending in "`u32`, expected u32" would end in "`u32`, expected u8". A message
        // without "u32" goes on unchanged.
        std::string text = wide.message();
        // Cut and joined rather than replace()d in place: g++ 12 at -O3 takes the in-place move
        // for one past the largest object (-Wstringop-overflow, a false positive).
        if (const auto at = text.rfind("u32"); at != std::string::npos)
            text = text.substr(0, at) + "u8" + text.substr(at + 3);
        return fail(std::move(text));
    }
    if (*wide > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", *wide));
    return static_cast<std::uint8_t>(*wide);
}

// Accepts an array of exactly four numbers, in the order west, south, east, north, or an object
// with those keys, where further keys are ignored. An array of any other length ends in the last
// branch with the same message. Only shape and type are checked here: ranges and the order of the
// edges pass through as given.
Result<maps::Bounds> ArgReader<maps::Bounds>::read(const Json& v) {
    const char* expected = "expected an area {west, south, east, north} of four numbers";
    double edges[4] = {};
    if (v.is_array() && v.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (!v[i].is_number()) return fail(expected);
            edges[i] = v[i].get<double>();
        }
    } else if (v.is_object()) {
        const char* keys[] = {"west", "south", "east", "north"};
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = v.find(keys[i]);
            if (it == v.end() || !it->is_number()) return fail(expected);
            edges[i] = it->get<double>();
        }
    } else {
        return fail(expected);
    }
    return maps::Bounds{edges[0], edges[1], edges[2], edges[3]};
}

}  // namespace vantrel::app

namespace vantrel::maps {

using app::AppHandle;
using app::Arg;
using app::State;

namespace {

JsonText info_json(const MapInfo& info) {
    JsonText out;
    write_map_info(out.text, info);
    return out;
}

MapProgress progress_to(app::App& app) {
    // The command's task holds the application handle until it replies.
    return [&app](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        emit_map_progress(app, phase, done, total);
    };
}

// The parameters are taken by value because a coroutine keeps them in its frame: the shared
// pointer held there keeps Maps alive while the run below, which gets only a reference, is
// suspended. The estimate and download tasks rely on the same for both of their states.
runtime::Task<Result<JsonText>> import_task(std::shared_ptr<Maps> maps, MapProgress progress,
                                            std::string path) {
    std::filesystem::path file(path);
    auto info = co_await map_import_run(*maps, std::move(file), std::move(progress));
    VANTREL_CO_TRY_ASSIGN(done, std::move(info));
    co_return info_json(done);
}

runtime::Task<Result<JsonText>> estimate_task(std::shared_ptr<Maps> maps,
                                              std::shared_ptr<MapDownloads> builds, Bounds area,
                                              std::uint8_t max_zoom) {
    auto estimate = co_await map_estimate_run(*maps, *builds, area, max_zoom);
    VANTREL_CO_TRY_ASSIGN(done, std::move(estimate));
    co_return map_estimate_json(done);
}

runtime::Task<Result<JsonText>> download_task(std::shared_ptr<Maps> maps,
                                              std::shared_ptr<MapDownloads> builds,
                                              MapProgress progress, Bounds area,
                                              std::uint8_t max_zoom, std::string name) {
    auto info = co_await map_download_run(*maps, *builds, area, max_zoom, std::move(name),
                                          std::move(progress));
    VANTREL_CO_TRY_ASSIGN(done, std::move(info));
    co_return info_json(done);
}

}  // namespace

void emit_map_progress(app::App& app, std::string_view phase, std::uint64_t done,
                       std::uint64_t total) {
    // Without a shell there is nobody to tell, so the progress is dropped and the work goes on.
    if (!app.shell) return;
    // The phase is put between the quotes without escaping, so callers must pass a plain word. A
    // phase "x" at 3 of 10 gives {"phase":"x","done":3,"total":10}.
    app.shell->emit("mapProgress", JsonText{fmt::format(R"({{"phase":"{}","done":{},"total":{}}})",
                                                        phase, done, total)});
}

// The State, AppHandle and Arg values after each handler line up one for one, in order, with the
// handler's parameters, so a parameter added or moved needs the same change in that list. The
// quoted names are the keys that callers and the managed state use; the builds' state is
// registered as "build".
void register_maps_commands(app::CommandTable& table) {
    table.off_lane(
        "map_list", [](std::shared_ptr<Maps> maps) { return map_infos_json(list_maps(*maps)); },
        State<Maps>{"maps"});
    // Takes the same "maps" state as the long-running commands, since a cancel can reach them only
    // through the object they share.
    table.sync(
        "map_cancel", [](std::shared_ptr<Maps> maps) { cancel_map_work(*maps); },
        State<Maps>{"maps"});
    table.off_lane(
        "map_delete",
        [](std::shared_ptr<Maps> maps, std::string file) { return delete_map(*maps, file); },
        State<Maps>{"maps"}, Arg<std::string>{"file"});
    table.async(
        "map_import",
        [](std::shared_ptr<Maps> maps, app::App& app, std::string path) {
            return import_task(std::move(maps), progress_to(app), std::move(path));
        },
        State<Maps>{"maps"}, AppHandle{}, Arg<std::string>{"path"});
    // Takes no application handle, because an estimate reports no progress and answers once with
    // its totals.
    table.async(
        "map_estimate",
        [](std::shared_ptr<Maps> maps, std::shared_ptr<MapDownloads> builds, Bounds area,
           std::uint8_t max_zoom) {
            return estimate_task(std::move(maps), std::move(builds), area, max_zoom);
        },
        State<Maps>{"maps"}, State<MapDownloads>{"build"}, Arg<Bounds>{"area"},
        Arg<std::uint8_t>{"maxZoom"});
    table.async(
        "map_download",
        [](std::shared_ptr<Maps> maps, std::shared_ptr<MapDownloads> builds, app::App& app,
           Bounds area, std::uint8_t max_zoom, std::string name) {
            return download_task(std::move(maps), std::move(builds), progress_to(app), area,
                                 max_zoom, std::move(name));
        },
        State<Maps>{"maps"}, State<MapDownloads>{"build"}, AppHandle{}, Arg<Bounds>{"area"},
        Arg<std::uint8_t>{"maxZoom"}, Arg<std::string>{"name"});
}

}  // namespace vantrel::maps
