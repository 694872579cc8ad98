// The offline map library: the MBTiles files in the data folder's "maps" folder, the open maps
// the tile scheme serves from, and the cancel flag of a running import or area download.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/clock.h"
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

// A map file is outside input: its "tiles" or "metadata" may be a view that never ends (a
// recursive one, or one that turns endless later on the date). Every statement the library runs
// on one is stopped past `steps` SQLite virtual-machine steps or its time on the clock (an
// interrupt from a timer, so a slow step is cut at once), and no value read from one may be
// longer than kMaxMapValueBytes. One step that never returns to SQLite's loop (a call of a
// function costly on a large value, such as instr()) is kept out by allowing in a map file's
// statements and views only the functions a tile table has use for.
struct MapLimits {
    std::uint64_t steps = 10'000'000;
    runtime::Duration time = std::chrono::seconds(2);  // one question on a file's metadata
    // The whole list of maps: the files it had no time for are named as such, and read by the
    // next list.
    runtime::Duration list_time = std::chrono::seconds(5);
    // One tile question on one map (an index lookup takes milliseconds), and one tile request
    // over all maps, waits for a busy map included.
    runtime::Duration tile_time = std::chrono::milliseconds(500);
    runtime::Duration tile_request_time = std::chrono::seconds(2);
    std::shared_ptr<runtime::Clock> clock = nullptr;  // the shared runtime's when none is given
};
inline constexpr int kMaxMapValueBytes = 64 << 20;
// A file's metadata: far more rows and bytes than any map writer puts there.
inline constexpr std::size_t kMaxMapMetadataRows = 10'000;
inline constexpr std::size_t kMaxMapMetadataBytes = std::size_t{16} << 20;
// A file the map list had no time left for; it is not remembered, so the next list reads it.
inline constexpr char kMapNotReadInTimeText[] =
    "There was no time left to read this map file; it is read when the maps are listed again";

// "The map file runs the function {name}(), which no map needs ...": a file whose statements or
// views call a function a tile table has no use for.
std::string map_function_refused_text(std::string_view name);

// West and east within -180..180, south and north within -90..90, south not north of north.
bool on_the_globe(const Bounds& bounds);
// "The map's bounds ({shown}) lie off the globe: ...".
std::string off_the_globe_text(std::string_view shown);

// One map file as the library reports it: a usable one, or (in the folder's listing) one that
// can't be used, with the sentence saying why.
struct MapInfo {
    std::string file;  // the last path component; empty when it is not valid text
    std::string name;
    std::optional<Bounds> bounds;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 14;
    std::string format = "pbf";
    std::uint64_t bytes = 0;
    std::string attribution;
    std::optional<std::string> problem;  // set only for a listed file that can't be used
};

// {"file", "name", "bounds", "minZoom", "maxZoom", "format", "bytes", "attribution", "problem"}, in
// order; "problem" is null for a usable map.
void write_map_info(std::string& out, const MapInfo& info);
JsonText map_infos_json(const std::vector<MapInfo>& infos);

struct OpenMap {
    OpenMap(std::string file_, store::sqlite::Database connection_, std::string format_)
        : file(std::move(file_)), format(std::move(format_)), connection(std::move(connection_)) {}

    const std::string file;
    const std::string format;
    // Whether a lookup is working on this map's connection (under `turn_mutex`); the next one
    // waits for `idle`, within its request's time. Each map has its own, so that a slow map
    // holds up no other.
    std::mutex turn_mutex;
    std::condition_variable idle;
    bool busy = false;
    store::sqlite::Database connection;  // read-only, used only by the lookup whose turn it is
    // Set when a lookup ran past its own limits: the map serves nothing more until the next
    // reload, so one endless view costs one request its time, not every request.
    std::atomic<bool> stalled{false};
};

// The steps of an import by copy, in order; a test makes one fail to see what is left.
enum class ImportStep { create_folder, copy, keep_time, check_copy, rename, reload, read_back };

// What a file looked like when it was last read: its size, modification time and inode, and
// those of its "-wal" beside it.
struct MapFileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::uint64_t wal_size = 0;
    std::int64_t wal_modified_ns = 0;

    friend bool operator==(const MapFileStamp&, const MapFileStamp&) = default;
};

// What reading each file of the folder gave, by file name, kept while the file is unchanged.
struct MapReadCache {
    struct Entry {
        MapFileStamp stamp;
        Result<MapInfo> read;
    };
    std::mutex mutex;  // held only to look up and store, never while a file is read
    std::map<std::string, Entry> entries;
};

struct Maps {
    explicit Maps(std::filesystem::path folder_) : folder(std::move(folder_)) {}

    const std::filesystem::path folder;  // not created until a map is imported
    MapLimits limits;                    // set before the maps are first read
    // Guards the list itself, held only to copy or change it; a lookup works on its copy.
    std::mutex open_mutex;
    std::vector<std::shared_ptr<OpenMap>> open_maps;  // newest file first
    MapReadCache read_cache;
    // Tests only: a step this answers with an error fails with it, as if the step had failed.
    std::function<Status(ImportStep)> import_fault;
    // Reloads may overlap (the one at start runs in the background): a reload that began
    // before the one that last replaced the list leaves it alone.
    std::atomic<std::uint64_t> reloads_started{0};
    std::uint64_t list_generation = 0;  // under open_mutex
    // Shared with the requests of a running download, so that a cancel stops one mid-answer.
    const std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// A regular file at `path` (a link followed to one): SQLite would wait for ever on a FIFO.
// "Couldn't read {path}: it doesn't exist" and the like, or kNotRegularMapText.
Status check_map_file(const std::filesystem::path& path);
// "The map file took too long to read (more than 2 s or 10000000 steps ...": a map past the limits.
std::string map_too_long_text(const MapLimits& limits);

// A map file opened read-only for the library, its values bounded by kMaxMapValueBytes.
Result<store::sqlite::Database> open_map_file(const std::filesystem::path& path);

// Runs statements on a map file's connection within the limits: while it lives, SQLite stops a
// statement past them with an interrupt, which `exceeded` then tells apart. Each statement has
// `time` of its own, and none runs past `by` (the end of the list or tile request it is part
// of).
class MapQueryGuard {
  public:
    MapQueryGuard(store::sqlite::Database& db, const MapLimits& limits);
    MapQueryGuard(store::sqlite::Database& db, const MapLimits& limits, runtime::Duration time,
                  std::optional<runtime::TimePoint> by);
    ~MapQueryGuard();
    MapQueryGuard(const MapQueryGuard&) = delete;
    MapQueryGuard& operator=(const MapQueryGuard&) = delete;

    // Starts the budget anew, for the next statement.
    void restart();
    bool exceeded() const;
    // Whether what stopped the statement was the end of the whole, not its own limits.
    bool cut_by_the_whole() const;
    std::string text() const { return map_too_long_text(limits_); }

  private:
    struct Watch;
    static int on_progress(void* self);

    store::sqlite::Database& db_;
    const MapLimits& limits_;
    runtime::Duration time_;
    std::optional<runtime::TimePoint> by_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<Watch> watch_;
    runtime::TimerId timer_ = 0;
    runtime::TimePoint deadline_{};
    std::uint64_t steps_ = 0;
    bool exceeded_ = false;
    bool out_of_steps_ = false;
};

// Whether the file is a usable MBTiles map, and what it holds; the SQLite or file error
// otherwise. Bounds that lie off the globe, and a file that runs past the limits, refuse the map
// with a sentence saying so.
// With `by`, no statement runs past it, and a read it cut short fails as timed_out with
// kMapNotReadInTimeText.
Result<MapInfo> read_mbtiles_metadata(const std::filesystem::path& path,
                                      const MapLimits& limits = {},
                                      std::optional<runtime::TimePoint> by = std::nullopt);
// Every map file in the folder, most recently modified first, those that can't be used with
// their problem; never fails. Bounded as a whole by the list time.
std::vector<MapInfo> list_map_folder(const std::filesystem::path& folder,
                                     const MapLimits& limits = {});
// The same for the library's folder, reading only the files that changed since they were last
// read.
std::vector<MapInfo> list_maps(Maps& maps);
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
