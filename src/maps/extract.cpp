#include "maps/extract.h"

#include <sqlite3.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.h"
#include "runtime/runtime.h"
#include "util/float_text.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::maps {

namespace fs = std::filesystem;

namespace {

const log::Target extract_log{"vantrel_zozi_lib::maps"};

constexpr const char* kSchema =
    "CREATE TABLE metadata(name TEXT, value TEXT);"
    "CREATE TABLE tiles(zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "CREATE UNIQUE INDEX tile_index ON tiles(zoom_level, tile_column, tile_row);";
constexpr const char* kDefaultAttribution =
    "<a href=\"https://www.openstreetmap.org/copyright\" target=\"_blank\">© OpenStreetMap</a>";

// The map file being written. The store's connection opens existing databases only, and binds
// text where a tile needs a blob: this one creates its file and binds blobs.
class MapDb {
  public:
    MapDb() = default;
    ~MapDb() { close(); }
    MapDb(const MapDb&) = delete;
    MapDb& operator=(const MapDb&) = delete;

    Status open(const fs::path& path) {
        const int rc = sqlite3_open_v2(
            path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (rc == SQLITE_OK) return {};
        std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
        return fail(std::move(text));
    }
    void close() {
        if (insert_ != nullptr) sqlite3_finalize(std::exchange(insert_, nullptr));
        if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
    }
    Status exec(const char* sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return {};
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return rolled_back(std::move(text));
    }
    // One row of the tiles or metadata table: integers and a blob, or two texts.
    Status insert_tile(std::int64_t z, std::int64_t x, std::int64_t row, std::string_view data) {
        VANTREL_TRY(prepare("INSERT OR REPLACE INTO tiles VALUES (?1, ?2, ?3, ?4)"));
        VANTREL_TRY(bound(sqlite3_bind_int64(insert_, 1, z)));
        VANTREL_TRY(bound(sqlite3_bind_int64(insert_, 2, x)));
        VANTREL_TRY(bound(sqlite3_bind_int64(insert_, 3, row)));
        VANTREL_TRY(
            bound(sqlite3_bind_blob64(insert_, 4, data.data(), data.size(), SQLITE_TRANSIENT)));
        return step();
    }
    Status insert_metadata(const std::string& name, const std::string& value) {
        VANTREL_TRY(prepare("INSERT INTO metadata VALUES (?1, ?2)"));
        VANTREL_TRY(bound(sqlite3_bind_text64(insert_, 1, name.data(), name.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8)));
        VANTREL_TRY(bound(sqlite3_bind_text64(insert_, 2, value.data(), value.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8)));
        return step();
    }

  private:
    // An open transaction is rolled back before a failure is returned.
    Error rolled_back(std::string text) {
        if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(std::move(text));
    }
    Status prepare(const char* sql) {
        if (insert_ != nullptr && std::string_view(sqlite3_sql(insert_)) == sql) {
            sqlite3_reset(insert_);
            sqlite3_clear_bindings(insert_);
            return {};
        }
        if (insert_ != nullptr) sqlite3_finalize(std::exchange(insert_, nullptr));
        if (sqlite3_prepare_v2(db_, sql, -1, &insert_, nullptr) != SQLITE_OK)
            return rolled_back(sqlite3_errmsg(db_));
        return {};
    }
    // A value that can't be bound (too large, no memory) fails the row instead of leaving NULL.
    Status bound(int rc) {
        if (rc == SQLITE_OK) return {};
        return rolled_back(sqlite3_errstr(rc));
    }
    Status step() {
        const int rc = sqlite3_step(insert_);
        if (rc == SQLITE_DONE) return {};
        return rolled_back(sqlite3_errmsg(db_));
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

Status write_read(MapDb& db, const PmtilesArchive& archive, const RangeRead& read,
                  std::string_view bytes, std::uint64_t& done) {
    VANTREL_TRY(db.exec("BEGIN DEFERRED"));
    for (const TileContent& content : read.contents) {
        const auto slice =
            bytes.substr(static_cast<std::size_t>(content.offset - read.start), content.length);
        // MBTiles readers expect vector tiles gzipped: only gzip tiles are stored as they are.
        // An archive that calls its compression unknown (or none) may hold gzip all the same,
        // which its bytes tell: a vector tile never starts as a gzip stream does.
        const bool keep = archive.tile_compression == 2 || slice.starts_with("\x1f\x8b");
        std::string packed;
        if (!keep) {
            auto zipped = gzip_tile(slice);
            if (!zipped) {
                (void)db.exec("ROLLBACK");
                return std::move(zipped).error();
            }
            packed = std::move(*zipped);
        }
        const std::string_view stored = keep ? slice : std::string_view(packed);
        for (const TileXzy& t : content.tiles) {
            // Rows count from the south in MBTiles.
            const std::int64_t tile_row = (std::int64_t{1} << t.z) - 1 - t.y;
            VANTREL_TRY(db.insert_tile(t.z, t.x, tile_row, stored));
        }
        done += content.length;
    }
    return db.exec("COMMIT");
}

Status write_metadata(MapDb& db, const std::string& name, const Bounds& area, std::uint8_t max_zoom,
                      const Json& metadata) {
    std::string attribution = kDefaultAttribution;
    std::optional<Json> layers;
    if (metadata.is_object()) {
        if (auto it = metadata.find("attribution"); it != metadata.end() && it->is_string())
            attribution = it->get<std::string>();
        // The layer list is an array; anything else says nothing about the layers.
        if (auto it = metadata.find("vector_layers"); it != metadata.end() && it->is_array())
            layers = *it;
    }
    // An archive's header may claim bounds off the globe: the map's are kept on it, so that
    // the written map reads back.
    const auto lon = [](double v) { return std::clamp(v, -180.0, 180.0); };
    const auto lat = [](double v) { return std::clamp(v, -90.0, 90.0); };
    const double south = std::min(lat(area.south), lat(area.north));
    const double north = std::max(lat(area.south), lat(area.north));
    std::vector<std::pair<std::string, std::string>> rows = {
        {"name", name},
        {"format", "pbf"},
        {"bounds", fmt::format("{},{},{},{}", bounds_number(lon(area.west)), bounds_number(south),
                               bounds_number(lon(area.east)), bounds_number(north))},
        {"minzoom", "0"},
        {"maxzoom", fmt::format("{}", max_zoom)},
        {"attribution", attribution},
    };
    // The pbf format needs the row: without the archive's layers it names none.
    rows.emplace_back("json",
                      Json{{"vector_layers", layers ? std::move(*layers) : Json::array()}}.dump());
    rows.emplace_back("generator", "Vantrel");
    VANTREL_TRY(db.exec("BEGIN DEFERRED"));
    for (const auto& [key, value] : rows) VANTREL_TRY(db.insert_metadata(key, value));
    return db.exec("COMMIT");
}

// The text after the last "." of the file name, none for ".name" and "..".
std::string extension_of(const fs::path& path) {
    const std::string file = path.filename().string();
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || file == "..") return {};
    return file.substr(dot + 1);
}

// The checks and plan shared by the import and the area download, then the extraction.
runtime::Task<Result<MapInfo>> plan_and_extract(Maps& maps, PmtilesSource source,
                                                std::optional<Bounds> area,
                                                std::optional<std::uint8_t> max_zoom, bool widen,
                                                std::string name, const MapProgress& progress) {
    // A cancel pressed since the operation began (the flag is cleared at its start) ends it.
    if (maps.cancel->load()) co_return fail("Cancelled");
    if (source.remote) source.remote->cancel = maps.cancel;
    auto opening = co_await pmtiles_header(std::move(source));
    VANTREL_CO_TRY_ASSIGN(archive, std::move(opening));
    if (archive->tile_type != 1)
        co_return fail("Only vector maps (Mapbox Vector Tiles) can be used");
    VANTREL_CO_TRY(check_tile_compression(*archive));
    auto reading = co_await pmtiles_read_metadata(archive);
    VANTREL_CO_TRY_ASSIGN(metadata, std::move(reading));
    // The map is usable without it: the default attribution and no layer list are written.
    if (metadata.unreadable) extract_log.warn("{}", *metadata.unreadable);
    if (progress) progress("planning", 0, 0);
    const Bounds box =
        area.value_or(Bounds{archive->west, archive->south, archive->east, archive->north});
    // The archive's own bounds are the area of a whole import: bounds off the globe would be
    // cut to a strip of it, and most of the map left out without a word.
    if (!area && !on_the_globe(box))
        co_return fail(off_the_globe_text(
            fmt::format("{},{},{},{}", bounds_number(box.west), bounds_number(box.south),
                        bounds_number(box.east), bounds_number(box.north))));
    const std::uint8_t zoom = max_zoom.value_or(archive->max_zoom);
    auto planning = co_await pmtiles_directory_walk(archive, box, zoom, widen, *maps.cancel);
    VANTREL_CO_TRY_ASSIGN(plan, std::move(planning));
    auto extracting = co_await extract_to_mbtiles(archive, plan, box, std::move(name),
                                                  metadata.value, maps, progress);
    co_return extracting;
}

}  // namespace

std::vector<RangeRead> plan_reads(const AreaPlan& plan) {
    std::map<std::uint64_t, TileContent> by_offset;
    for (const PlannedTile& t : plan.tiles) {
        auto& content = by_offset[t.offset];
        content.offset = t.offset;
        content.length = t.length;
        content.tiles.push_back(TileXzy{t.x, t.z, t.y});
    }
    std::vector<RangeRead> reads;
    for (auto& [offset, content] : by_offset) {
        const std::uint64_t end = offset + content.length;
        if (!reads.empty()) {
            RangeRead& last = reads.back();
            if (offset <= last.end + kMaxReadGap && end - last.start <= kMaxReadSpan) {
                last.end = std::max(last.end, end);
                last.contents.push_back(std::move(content));
                continue;
            }
        }
        reads.push_back(RangeRead{offset, end, {}});
        reads.back().contents.push_back(std::move(content));
    }
    return reads;
}

Result<std::string> gzip_tile(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("Couldn't compress a tile");
    gz_header header{};
    header.time = 0;
    header.os = 255;
    deflateSetHeader(&zs, &header);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail("Couldn't compress a tile");
    out.resize(written);
    return out;
}

std::string bounds_number(double value) {
    char buf[kFloatTextMax];
    const FloatLayout plain{-24, 40, false, false};
    return std::string(buf, format_shortest(buf, value, plain));
}

Status check_tile_compression(const PmtilesArchive& archive) {
    // Brotli and Zstandard tiles would need decompressing before they could be stored as gzip;
    // wrapping them in gzip as they are would give tiles no map view can read.
    if (archive.tile_compression == 3 || archive.tile_compression == 4)
        return fail(
            "This map's tiles are compressed with Brotli or Zstandard; only maps with "
            "gzip or uncompressed tiles can be used");
    return {};
}

runtime::Task<Result<MapInfo>> extract_to_mbtiles(std::shared_ptr<const PmtilesArchive> archive,
                                                  const AreaPlan& plan, Bounds area,
                                                  std::string name, const Json& metadata,
                                                  Maps& maps, const MapProgress& progress) {
    if (plan.count == 0) co_return fail("The map has nothing in that area");
    VANTREL_CO_TRY(check_tile_compression(*archive));
    for (const PlannedTile& t : plan.tiles) VANTREL_CO_TRY(check_tile_length(t.length));
    VANTREL_CO_TRY(vault::create_private_folders(maps.folder));
    const fs::path target = maps.folder / (map_file_slug(name) + ".mbtiles");
    fs::path part = target;
    part += ".part";
    std::error_code ec;
    fs::remove(part, ec);
    MapDb db;
    VANTREL_CO_TRY(db.open(part));
    VANTREL_CO_TRY(db.exec(kSchema));
    // A cancelled extraction leaves no file behind.
    const auto cancelled = [&] {
        db.close();
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail("Cancelled");
    };
    std::uint64_t done = 0;
    for (const RangeRead& read : plan_reads(plan)) {
        if (maps.cancel->load()) co_return cancelled();
        auto fetching =
            co_await pmtiles_read_range(archive->source, read.start, read.end - read.start);
        // A read stopped by the cancel, or one that failed just as it came.
        if (!fetching && maps.cancel->load()) co_return cancelled();
        VANTREL_CO_TRY_ASSIGN(bytes, std::move(fetching));
        VANTREL_CO_TRY(write_read(db, *archive, read, bytes, done));
        if (progress) progress("downloading", done, plan.bytes);
    }
    VANTREL_CO_TRY(write_metadata(db, name, area, plan.max_zoom, metadata));
    db.close();
    VANTREL_CO_TRY(vault::rename_durably(part, target));
    VANTREL_CO_TRY(reload_maps(maps));
    co_return read_mbtiles_metadata(target);
}

runtime::Task<Result<MapInfo>> map_import_run(Maps& maps, fs::path path, MapProgress progress) {
    maps.cancel->store(false);
    const std::string ext = ascii_lowercase(extension_of(path));
    if (ext == "mbtiles") {
        // The copy and its check read a file of any size: off the runtime's threads.
        auto importing = runtime::run_blocking([&] { return import_mbtiles(maps, path); });
        co_return co_await std::move(importing);
    }
    if (ext != "pmtiles") co_return fail("Choose an .mbtiles or .pmtiles map file");
    std::string name = path.stem().string();
    if (!utf8::valid(name)) name = "Imported map";
    // Named first: g++ 12 mishandles temporaries in a co_await's arguments.
    PmtilesSource source{path, std::nullopt};
    const std::optional<Bounds> whole;
    const std::optional<std::uint8_t> archive_zoom;
    auto result = co_await plan_and_extract(maps, std::move(source), whole, archive_zoom, false,
                                            std::move(name), progress);
    co_return result;
}

runtime::Task<Result<MapInfo>> map_area_run(Maps& maps, PmtilesSource source, Bounds area,
                                            std::uint8_t max_zoom, std::string name,
                                            MapProgress progress) {
    const std::optional<Bounds> box = area;
    const std::optional<std::uint8_t> zoom = max_zoom;
    auto result = co_await plan_and_extract(maps, std::move(source), box, zoom, true,
                                            std::move(name), progress);
    co_return result;
}

}  // namespace vantrel::maps
