// The offline map library: the MBTiles files in the data folder's "maps" folder, the open maps
// the tile scheme serves from, and the cancel flag of a running import or area download.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "store/sqlite.h"
#include "util/result.h"

namespace vantrel::maps {

// A map file is only ever opened when it is a regular file: a FIFO would hold the open.
inline constexpr char kNotRegularMapText[] = "The map file isn't a regular file";

// An area in degrees.
struct Bounds {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;

    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// One usable map file as the library reports it.
struct MapInfo {
    std::string file;  // the last path component; empty when it is not valid text
    std::string name;
    std::optional<Bounds> bounds;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 14;
    std::string format = "pbf";
    std::uint64_t bytes = 0;
    std::string attribution;
};

// {"file", "name", "bounds", "minZoom", "maxZoom", "format", "bytes", "attribution"}, in order.
void write_map_info(std::string& out, const MapInfo& info);
JsonText map_infos_json(const std::vector<MapInfo>& infos);

struct OpenMap {
    std::string file;
    store::sqlite::Database connection;  // read-only, used only under the open-map list's lock
    std::string format;
};

struct Maps {
    explicit Maps(std::filesystem::path folder_) : folder(std::move(folder_)) {}

    const std::filesystem::path folder;  // not created until a map is imported
    std::mutex open_mutex;               // held for a whole tile lookup
    std::vector<OpenMap> open_maps;      // newest file first
    // Shared with the requests of a running download, so that a cancel stops one mid-answer.
    const std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// A regular file at `path` (a link followed to one): SQLite would wait for ever on a FIFO.
// "Couldn't read {path}: it doesn't exist" and the like, or kNotRegularMapText.
Status check_map_file(const std::filesystem::path& path);
// Whether the file is a usable MBTiles map, and what it holds; the SQLite or file error
// otherwise. Bounds that lie off the globe refuse the map with a sentence saying so.
Result<MapInfo> read_mbtiles_metadata(const std::filesystem::path& path);
// The usable maps in the folder, most recently modified first; never fails.
std::vector<MapInfo> scan_map_folder(const std::filesystem::path& folder);
// Reopens the folder's maps; on failure the open-map list stays as it was.
Status reload_maps(Maps& maps);
// Copies a usable MBTiles file into the folder under the slug of its stem, then reloads.
Result<MapInfo> import_mbtiles(Maps& maps, const std::filesystem::path& source);
// Closes and removes one map file named by its file name in the folder.
Status delete_map(Maps& maps, std::string_view file);
void cancel_map_work(Maps& maps);

// The file stem of a new map file: lower-case letters, digits and single dashes, at most 60
// characters; "map" when nothing is left.
std::string map_file_slug(std::string_view title);

}  // namespace vantrel::maps
