// The interface commands of the offline maps: map_list, map_cancel, map_delete and map_import on
// the Maps state under "maps", map_estimate and map_download also on MapDownloads under "build".
#pragma once

#include <cstdint>
#include <string_view>

#include "app/dispatcher.h"
#include "maps/library.h"

namespace vantrel::app {
// A zoom level, 0 to 255.
template <>
struct ArgReader<std::uint8_t> {
    static Result<std::uint8_t> read(const Json& v);
};
// An area as {"west", "south", "east", "north"} or [west, south, east, north].
template <>
struct ArgReader<maps::Bounds> {
    static Result<maps::Bounds> read(const Json& v);
};
}  // namespace vantrel::app

namespace vantrel::maps {

// Sends "mapProgress" {"phase", "done", "total"} to the page; a failure to emit is ignored.
void emit_map_progress(app::App& app, std::string_view phase, std::uint64_t done,
                       std::uint64_t total);
void register_maps_commands(app::CommandTable& table);

}  // namespace vantrel::maps
