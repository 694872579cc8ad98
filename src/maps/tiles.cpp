#include "maps/tiles.h"

#include "log/log.h"
#include "maps/gunzip.h"
#include "runtime/runtime.h"
#include "util/int_text.h"

namespace vantrel::maps {

namespace {

constexpr std::uint8_t kMaxZoom = 22;

const log::Target tiles_log{"vantrel_zozi_lib::maps"};

std::string_view mime_type(std::string_view format) {
    if (format == "pbf") return "application/x-protobuf";
    if (format == "jpg" || format == "jpeg") return "image/jpeg";
    if (format == "webp") return "image/webp";
    return "image/png";
}

// One lookup's turn on a map's connection, waited for at most `left`; it ends when dropped.
class MapTurn {
  public:
    MapTurn(OpenMap& map, runtime::Duration left) : map_(map) {
        std::unique_lock lock(map_.turn_mutex);
        taken_ = map_.idle.wait_for(lock, left, [&] { return !map_.busy; });
        if (taken_) map_.busy = true;
    }
    ~MapTurn() { end(); }
    MapTurn(const MapTurn&) = delete;
    MapTurn& operator=(const MapTurn&) = delete;

    bool taken() const { return taken_; }
    void end() {
        if (!taken_) return;
        taken_ = false;
        {
            std::lock_guard lock(map_.turn_mutex);
            map_.busy = false;
        }
        map_.idle.notify_one();
    }

  private:
    OpenMap& map_;
    bool taken_ = false;
};

}  // namespace

std::variant<TileRequest, TilePathFault> parse_tile_path(std::string_view path) {
    // A NUL or a ".." is never part of a tile path: refused outright, whatever follows.
    if (path.find('\0') != std::string_view::npos || path.find("..") != std::string_view::npos)
        return TilePathFault::refused;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> segments;
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (segments.size() > 4 || slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (segments.size() != 4) return TilePathFault::no_tile;
    if (segments[0] != "v" && segments[0] != "r") return TilePathFault::no_tile;
    const auto z = parse_u32(segments[1]);
    const auto x = parse_u32(segments[2]);
    const auto y = parse_u32(segments[3].substr(0, segments[3].find('.')));
    // A zoom no tile can have (past 8 bits) is refused; one above the deepest zoom is no tile.
    if (!z && z.kind() == ErrorKind::too_large) return TilePathFault::refused;
    if (!z || !x || !y) return TilePathFault::no_tile;
    if (*z > 0xFF) return TilePathFault::refused;
    if (*z > kMaxZoom) return TilePathFault::no_tile;
    return TileRequest{segments[0][0], static_cast<std::uint8_t>(*z), *x, *y};
}

std::optional<Tile> mbtiles_lookup(Maps& maps, char kind, std::uint8_t z, std::uint32_t x,
                                   std::uint32_t y) {
    const auto clock =
        maps.limits.clock ? maps.limits.clock : runtime::shared_runtime().clock_ptr();
    // The request as a whole has its time, however many maps it asks and waits for.
    const runtime::TimePoint by = clock->now() + maps.limits.tile_request_time;
    std::vector<std::shared_ptr<OpenMap>> open;
    {
        std::lock_guard lock(maps.open_mutex);
        open = maps.open_maps;
    }
    // TMS rows count from the south; a y past the last row wraps to a row no map holds.
    const std::uint32_t row = ((std::uint32_t{1} << z) - 1) - y;
    for (const auto& map : open) {
        if (map->stalled || (kind == 'v') != (map->format == "pbf")) continue;
        const runtime::Duration left = by - clock->now();
        if (left <= runtime::Duration::zero()) break;
        // Each map has a lock of its own: a map busy past the request's time is passed over.
        MapTurn turn(*map, left);
        if (!turn.taken()) {
            tiles_log.debug("{}: busy past the tile request's time; passed over", map->file);
            continue;
        }
        if (map->stalled) continue;
        std::optional<std::string> blob;
        bool out_of_time = false;
        {
            // A file may turn endless after it was opened (a view on the date): the lookup runs
            // within the library's limits, and a map that passes its own serves no more tiles.
            // The guard and the statement end before the map's turn does.
            MapQueryGuard guard(map->connection, maps.limits, maps.limits.tile_time, by);
            auto stmt = map->connection.prepare(
                "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND "
                "tile_row = ?3");
            if (!stmt || !stmt->bind_all(std::int64_t{z}, std::int64_t{x}, std::int64_t{row}))
                continue;
            auto has_row = stmt->step();
            if (guard.exceeded()) {
                out_of_time = guard.cut_by_the_whole();
                if (!out_of_time) {
                    map->stalled = true;
                    tiles_log.warn("{}: {}; it serves no tiles until the maps are read again",
                                   map->file, guard.text());
                }
            } else if (has_row && *has_row) {
                if (auto value = stmt->column_blob(0)) blob = std::move(*value);
            }
        }
        turn.end();
        if (out_of_time) break;
        if (!blob) continue;
        Tile tile{std::move(*blob), std::string(mime_type(map->format))};
        if (map->format == "pbf" && tile.bytes.size() >= 2 &&
            static_cast<unsigned char>(tile.bytes[0]) == 0x1F &&
            static_cast<unsigned char>(tile.bytes[1]) == 0x8B) {
            auto inflated = gunzip_bytes(tile.bytes);
            if (!inflated) return std::nullopt;
            tile.bytes = std::move(*inflated);
        }
        return tile;
    }
    return std::nullopt;
}

TileResponse tiles_protocol_handler(Maps& maps, std::string_view path) {
    TileResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    const auto parsed = parse_tile_path(path);
    if (const auto* fault = std::get_if<TilePathFault>(&parsed)) {
        if (*fault == TilePathFault::refused) response.status = 404;
        return response;
    }
    const auto& req = std::get<TileRequest>(parsed);
    if (auto tile = mbtiles_lookup(maps, req.kind, req.z, req.x, req.y)) {
        response.status = 200;
        response.headers.emplace_back("Content-Type", std::move(tile->mime_type));
        response.body = std::move(tile->bytes);
    }
    return response;
}

}  // namespace vantrel::maps
