#include "maps/library.h"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "json/json_text.h"
#include "runtime/runtime.h"
#include "util/decimal_text.h"
#include "util/int_text.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::maps {

namespace fs = std::filesystem;
namespace sql = store::sqlite;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kSlugMaxChars = 60;

// Four comma-separated numbers; pieces that are not numbers are skipped.
std::optional<Bounds> read_bounds(std::string_view text) {
    std::vector<double> numbers;
    while (true) {
        const auto comma = text.find(',');
        if (auto n = parse_plain_decimal(trim(text.substr(0, comma)))) numbers.push_back(*n);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (numbers.size() != 4) return std::nullopt;
    return Bounds{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// How often SQLite asks the guard whether a statement may go on, in virtual-machine steps; the
// time is kept by a timer besides.
constexpr int kProgressEvery = 1000;

// The functions a tile table has use for: each costs time in proportion to the values it is
// given, which the value bound keeps small. Any other (instr(), replace(), like(), a function
// of JSON and so on) can keep one step of SQLite's busy for minutes on a large value, out of
// reach of the interrupt, so a map file that calls one isn't used.
constexpr std::string_view kMapFunctions[] = {
    "abs",    "avg",          "char",       "coalesce", "count",    "hex",       "ifnull",
    "iif",    "length",       "likelihood", "likely",   "lower",    "max",       "min",
    "nullif", "octet_length", "round",      "sign",     "substr",   "substring", "sum",
    "total",  "typeof",       "unhex",      "unicode",  "unlikely", "upper",     "zeroblob",
};

int authorize_map_statement(void*, int action, const char*, const char* function, const char*,
                            const char*) {
    if (action != SQLITE_FUNCTION) return SQLITE_OK;
    const std::string name = ascii_lowercase(function != nullptr ? function : "");
    for (const auto allowed : kMapFunctions)
        if (name == allowed) return SQLITE_OK;
    return SQLITE_DENY;
}

// What the library was doing with a map file when SQLite failed.
enum class MapStage { open, metadata, tiles };

// SQLite's failure on a map file said in our words, SQLite's own after them.
Error in_our_words(MapStage stage, int code, Error error) {
    const std::string_view table = stage == MapStage::tiles ? "tiles" : "metadata";
    std::string ours;
    // The authorizer's refusal, said by SQLite as "not authorized to use function: NAME": ours,
    // and SQLite's words add nothing to it.
    constexpr std::string_view kRefused = "not authorized to use function: ";
    if (std::string_view(error.message).starts_with(kRefused))
        return fail(map_function_refused_text(
                        ascii_lowercase(std::string_view(error.message).substr(kRefused.size()))),
                    error.message);
    switch (code & 0xFF) {
        case SQLITE_NOTADB:
            ours = "The file isn't an SQLite database, so it can't be an MBTiles map";
            break;
        case SQLITE_CORRUPT:
            ours = "The map file is damaged";
            break;
        case SQLITE_TOOBIG:
            ours = fmt::format(
                "The map file holds a value larger than {} MiB, far more than a map needs",
                kMaxMapValueBytes >> 20);
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            ours = "The map file is locked by another program";
            break;
        case SQLITE_NOMEM:
            ours = "There wasn't enough memory to read the map file";
            break;
        case SQLITE_IOERR:
            ours = "Couldn't read the map file from the disk";
            break;
        case SQLITE_CANTOPEN:
            ours = "Couldn't open the map file";
            break;
        default:
            if (stage == MapStage::open)
                ours = "Couldn't open the map file";
            else if (error.message == fmt::format("no such table: {}", table))
                ours = stage == MapStage::tiles
                           ? "The map file has no tiles table, where an MBTiles map keeps its "
                             "tiles"
                           : "The map file has no metadata table, which every MBTiles map has";
            else
                ours = fmt::format("The map file's {} table can't be read", table);
    }
    std::string cause = one_line(error.message);
    std::string message = fmt::format("{} ({})", ours, cause);
    return fail(std::move(message), std::move(cause));
}

// A statement's failure: the guard's sentence when it was the guard that stopped it, else
// SQLite's in our words.
Error guarded(const MapQueryGuard& guard, sql::Database& db, MapStage stage, Error error) {
    if (guard.exceeded()) return fail(guard.text(), error.message);
    return in_our_words(stage, sqlite3_extended_errcode(db.handle()), std::move(error));
}

std::uint8_t read_zoom(const std::map<std::string, std::string>& meta, const char* key,
                       std::uint8_t fallback) {
    auto it = meta.find(key);
    if (it == meta.end()) return fallback;
    auto zoom = parse_u8(it->second);
    return zoom ? *zoom : fallback;
}

std::string file_name_text(const fs::path& path) {
    std::string name = path.filename().string();
    return utf8::valid(name) ? name : std::string();
}

std::string strip_mbtiles(std::string name) {
    constexpr std::string_view kEnding = ".mbtiles";
    while (name.size() >= kEnding.size() && name.ends_with(kEnding))
        name.resize(name.size() - kEnding.size());
    return name;
}

bool is_letter_or_digit(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool on_the_globe(const Bounds& b) {
    const auto lon = [](double v) { return v >= -180 && v <= 180; };
    const auto lat = [](double v) { return v >= -90 && v <= 90; };
    return lon(b.west) && lon(b.east) && lat(b.south) && lat(b.north) && b.south <= b.north;
}

std::string off_the_globe_text(std::string_view shown) {
    return "The map's bounds (" + one_line(shown) +
           ") lie off the globe: longitudes go from -180 to 180 and latitudes from -90 to 90, "
           "south of north";
}

std::string map_function_refused_text(std::string_view name) {
    return fmt::format(
        "The map file runs the function {}(), which no map needs and which can take minutes on "
        "a large value; the file isn't used",
        one_line(name));
}

// What the guard shares with its timer, which may fire on another thread: the connection to
// interrupt while the guard lives, and the statement the timer was set for.
struct MapQueryGuard::Watch {
    std::mutex mutex;
    sqlite3* db = nullptr;
    std::uint64_t statement = 0;
    bool fired = false;
};

MapQueryGuard::MapQueryGuard(sql::Database& db, const MapLimits& limits)
    : MapQueryGuard(db, limits, limits.time, std::nullopt) {}

MapQueryGuard::MapQueryGuard(sql::Database& db, const MapLimits& limits, runtime::Duration time,
                             std::optional<runtime::TimePoint> by)
    : db_(db),
      limits_(limits),
      time_(time),
      by_(by),
      clock_(limits.clock ? limits.clock : runtime::shared_runtime().clock_ptr()),
      watch_(std::make_shared<Watch>()) {
    watch_->db = db_.handle();
    restart();
    sqlite3_progress_handler(db_.handle(), kProgressEvery, &MapQueryGuard::on_progress, this);
}

MapQueryGuard::~MapQueryGuard() {
    sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
    {
        // After this the timer, if it still fires, leaves the connection alone.
        std::lock_guard lock(watch_->mutex);
        watch_->db = nullptr;
    }
    clock_->cancel(timer_);
}

void MapQueryGuard::restart() {
    const runtime::TimePoint now = clock_->now();
    deadline_ = now + time_;
    if (by_ && *by_ < deadline_) deadline_ = *by_;
    steps_ = 0;
    exceeded_ = false;
    out_of_steps_ = false;
    if (timer_ != 0) clock_->cancel(timer_);
    std::uint64_t statement = 0;
    {
        std::lock_guard lock(watch_->mutex);
        statement = ++watch_->statement;
        watch_->fired = false;
    }
    // One slow step never comes back to the progress handler in time: the interrupt stops the
    // statement at the next step, whatever the steps before cost.
    timer_ = clock_->schedule(deadline_, [watch = watch_, statement] {
        std::lock_guard lock(watch->mutex);
        if (watch->db == nullptr || watch->statement != statement) return;
        watch->fired = true;
        sqlite3_interrupt(watch->db);
    });
}

bool MapQueryGuard::exceeded() const {
    if (exceeded_) return true;
    std::lock_guard lock(watch_->mutex);
    return watch_->fired;
}

bool MapQueryGuard::cut_by_the_whole() const {
    return exceeded() && !out_of_steps_ && by_ && *by_ == deadline_;
}

int MapQueryGuard::on_progress(void* self) {
    auto& guard = *static_cast<MapQueryGuard*>(self);
    guard.steps_ += kProgressEvery;
    if (guard.steps_ > guard.limits_.steps) {
        guard.exceeded_ = true;
        guard.out_of_steps_ = true;
    }
    if (guard.clock_->now() >= guard.deadline_) guard.exceeded_ = true;
    return guard.exceeded() ? 1 : 0;
}

std::string map_too_long_text(const MapLimits& limits) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.time).count();
    return fmt::format(
        "The map file took too long to read (more than {} s or {} steps for one question): its "
        "tiles or metadata may be a view that never ends",
        ms % 1000 == 0 ? fmt::format("{}", ms / 1000) : fmt::format("{:.1f}", ms / 1000.0),
        limits.steps);
}

Result<sql::Database> open_map_file(const fs::path& path) {
    auto opened = sql::Database::open_read_only(path.string(), kBusyTimeoutMs);
    if (!opened) return in_our_words(MapStage::open, SQLITE_CANTOPEN, std::move(opened).error());
    sql::Database db = std::move(*opened);
    sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, kMaxMapValueBytes);
    sqlite3_set_authorizer(db.handle(), &authorize_map_statement, nullptr);
    return db;
}

void write_map_info(std::string& out, const MapInfo& info) {
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_str_field(w, "file", info.file);
    json::json_write_str_field(w, "name", info.name);
    w.key("bounds");
    if (info.bounds) {
        w.begin_object();
        w.key("west");
        w.f64(info.bounds->west);
        w.key("south");
        w.f64(info.bounds->south);
        w.key("east");
        w.f64(info.bounds->east);
        w.key("north");
        w.f64(info.bounds->north);
        w.end_object();
    } else {
        w.null();
    }
    json::json_write_u32_field(w, "minZoom", info.min_zoom);
    json::json_write_u32_field(w, "maxZoom", info.max_zoom);
    json::json_write_str_field(w, "format", info.format);
    w.key("bytes");
    w.u64(info.bytes);
    json::json_write_str_field(w, "attribution", info.attribution);
    w.key("problem");
    if (info.problem)
        w.string(*info.problem);
    else
        w.null();
    w.end_object();
}

JsonText map_infos_json(const std::vector<MapInfo>& infos) {
    std::string out = "[";
    for (const auto& info : infos) {
        if (out.size() > 1) out += ',';
        write_map_info(out, info);
    }
    out += ']';
    return JsonText{std::move(out)};
}

Status check_map_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return vault::file_error(vault::FileAction::read, errno, path);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularMapText);
    return {};
}

Result<MapInfo> read_mbtiles_metadata(const fs::path& path, const MapLimits& limits,
                                      std::optional<runtime::TimePoint> by) {
    // SQLite's open would wait for ever on a FIFO (or read a device): only a regular file is
    // opened, a link followed to one as well.
    VANTREL_TRY(check_map_file(path));
    sql::Database db = VANTREL_TRY_VALUE(open_map_file(path));
    std::map<std::string, std::string> meta;
    {
        MapQueryGuard guard(db, limits, limits.time, by);
        const auto refuse = [&](MapStage stage, Error error) -> Error {
            if (guard.cut_by_the_whole())
                return fail(ErrorKind::timed_out, kMapNotReadInTimeText, error.message);
            return guarded(guard, db, stage, std::move(error));
        };
        auto prepared = db.prepare("SELECT name, value FROM metadata");
        if (!prepared) return refuse(MapStage::metadata, std::move(prepared).error());
        sql::Statement rows = std::move(*prepared);
        std::size_t count = 0;
        std::size_t bytes = 0;
        while (true) {
            auto more = rows.step();
            if (!more) return refuse(MapStage::metadata, std::move(more).error());
            if (!*more) break;
            if (++count > kMaxMapMetadataRows)
                return fail(
                    fmt::format("The map's metadata has more than {} rows", kMaxMapMetadataRows));
            auto name = rows.column_text(0);
            auto value = rows.column_text(1);
            if (!name || !value) {
                std::string cause = (name ? value : name).message();
                std::string message =
                    "The map's metadata holds a name or value that isn't text (" + cause + ")";
                return fail(std::move(message), std::move(cause));
            }
            bytes += name->size() + value->size();
            if (bytes > kMaxMapMetadataBytes)
                return fail(fmt::format("The map's metadata is larger than {} MiB",
                                        kMaxMapMetadataBytes >> 20));
            meta[std::move(*name)] = std::move(*value);
        }
        // One row shows that a table or view of that name can be read; counting them all would
        // read the whole file.
        guard.restart();
        auto probe = db.prepare("SELECT 1 FROM tiles LIMIT 1");
        if (!probe) return refuse(MapStage::tiles, std::move(probe).error());
        if (auto stepped = probe->step(); !stepped)
            return refuse(MapStage::tiles, std::move(stepped).error());
    }
    MapInfo info;
    if (auto it = meta.find("bounds"); it != meta.end()) info.bounds = read_bounds(it->second);
    if (info.bounds && !on_the_globe(*info.bounds)) return fail(off_the_globe_text(meta["bounds"]));
    info.file = file_name_text(path);
    if (auto it = meta.find("name"); it != meta.end())
        info.name = it->second;
    else
        info.name = strip_mbtiles(info.file);
    info.min_zoom = read_zoom(meta, "minzoom", 0);
    info.max_zoom = read_zoom(meta, "maxzoom", 14);
    if (auto it = meta.find("format"); it != meta.end()) info.format = it->second;
    if (auto it = meta.find("attribution"); it != meta.end()) info.attribution = it->second;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    info.bytes = ec ? 0 : size;
    return info;
}

namespace {

// The ".mbtiles" entries of the folder, most recently modified first.
std::vector<fs::path> map_files(const fs::path& folder) {
    struct Entry {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".mbtiles") continue;
        std::error_code time_ec;
        const auto modified = fs::last_write_time(path, time_ec);
        if (time_ec) continue;
        entries.push_back({path, modified});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    std::vector<fs::path> paths;
    for (auto& e : entries) paths.push_back(std::move(e.path));
    return paths;
}

}  // namespace

namespace {

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The file's stamp; none for what isn't a regular file (the reader refuses it at once).
std::optional<MapFileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    MapFileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified_ns = ns_of(st.st_mtim);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    struct stat wal {};
    if (::stat((path.string() + "-wal").c_str(), &wal) == 0) {
        stamp.wal_size = static_cast<std::uint64_t>(wal.st_size);
        stamp.wal_modified_ns = ns_of(wal.st_mtim);
    }
    return stamp;
}

MapInfo refused_info(const fs::path& path, std::string problem) {
    MapInfo refused;
    refused.file = file_name_text(path);
    refused.name = strip_mbtiles(refused.file);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    refused.bytes = ec ? 0 : size;
    refused.problem = std::move(problem);
    return refused;
}

// Every file of the folder read, or taken from the cache while unchanged, each within its own
// time and, with `whole`, all within that; the reads `whole` cut short are not remembered.
std::vector<std::pair<fs::path, Result<MapInfo>>> read_folder(
    const fs::path& folder, const MapLimits& limits, MapReadCache* cache,
    std::optional<runtime::Duration> whole) {
    const auto clock = limits.clock ? limits.clock : runtime::shared_runtime().clock_ptr();
    const auto by = whole ? std::optional(clock->now() + *whole) : std::nullopt;
    std::vector<std::pair<fs::path, Result<MapInfo>>> reads;
    std::vector<std::string> seen;
    for (const auto& path : map_files(folder)) {
        const std::string name = path.filename().string();
        seen.push_back(name);
        const auto stamp = cache ? stamp_of(path) : std::nullopt;
        if (stamp) {
            std::lock_guard lock(cache->mutex);
            if (auto it = cache->entries.find(name);
                it != cache->entries.end() && it->second.stamp == *stamp) {
                reads.emplace_back(path, it->second.read);
                continue;
            }
        }
        Result<MapInfo> read =
            by && clock->now() >= *by
                ? Result<MapInfo>(fail(ErrorKind::timed_out, kMapNotReadInTimeText))
                : read_mbtiles_metadata(path, limits, by);
        if (stamp && (read || read.kind() != ErrorKind::timed_out)) {
            std::lock_guard lock(cache->mutex);
            cache->entries.insert_or_assign(name, MapReadCache::Entry{*stamp, read});
        }
        reads.emplace_back(path, std::move(read));
    }
    if (cache) {
        std::lock_guard lock(cache->mutex);
        std::erase_if(cache->entries, [&](const auto& entry) {
            return std::find(seen.begin(), seen.end(), entry.first) == seen.end();
        });
    }
    return reads;
}

std::vector<MapInfo> listing(std::vector<std::pair<fs::path, Result<MapInfo>>> reads) {
    std::vector<MapInfo> infos;
    for (auto& [path, read] : reads) {
        if (read)
            infos.push_back(std::move(*read));
        else
            infos.push_back(refused_info(path, read.message()));
    }
    return infos;
}

}  // namespace

std::vector<MapInfo> list_map_folder(const fs::path& folder, const MapLimits& limits) {
    return listing(read_folder(folder, limits, nullptr, limits.list_time));
}

std::vector<MapInfo> list_maps(Maps& maps) {
    return listing(read_folder(maps.folder, maps.limits, &maps.read_cache, maps.limits.list_time));
}

Status reload_maps(Maps& maps) {
    const std::uint64_t generation = ++maps.reloads_started;
    std::vector<std::shared_ptr<OpenMap>> fresh;
    // Every file gets its own time, however long the others took: no user waits on the whole
    // (the reload at start runs in the background, the import's after its copy), and a good map
    // behind slow ones still serves. The files refused stay remembered, so later reloads are
    // quick.
    for (auto& [path, read] :
         read_folder(maps.folder, maps.limits, &maps.read_cache, std::nullopt)) {
        if (!read) continue;
        sql::Database db = VANTREL_TRY_VALUE(open_map_file(maps.folder / read->file));
        fresh.push_back(std::make_shared<OpenMap>(std::move(read->file), std::move(db),
                                                  std::move(read->format)));
    }
    std::lock_guard lock(maps.open_mutex);
    // A reload that began later has already put a newer list in place.
    if (generation < maps.list_generation) return {};
    maps.list_generation = generation;
    maps.open_maps.swap(fresh);
    // The old maps close when the last lookup that copied the list lets go of them.
    return {};
}

namespace {

// The source copied page by page through SQLite, so that what its "-wal" holds comes along, as
// a file of its own in the rollback journal mode.
Status copy_map_database(const fs::path& source, const fs::path& part, const fs::path& target) {
    sql::Database from = VANTREL_TRY_VALUE(open_map_file(source));
    sqlite3* to = nullptr;
    const auto failed = [&](const std::string& cause) {
        return fail(fmt::format("Couldn't write {}: {}", shown_path(target), cause), cause);
    };
    int rc =
        sqlite3_open_v2(part.c_str(), &to,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    struct Closer {
        sqlite3*& db;
        ~Closer() { sqlite3_close_v2(db); }
    } closer{to};
    if (rc != SQLITE_OK) return failed(to != nullptr ? sqlite3_errmsg(to) : sqlite3_errstr(rc));
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from.handle(), "main");
    if (backup == nullptr) return failed(sqlite3_errmsg(to));
    const int stepped = sqlite3_backup_step(backup, -1);
    rc = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) return failed(sqlite3_errstr(stepped));
    if (rc != SQLITE_OK) return failed(sqlite3_errmsg(to));
    // The pages came with the source's journal mode: the copy is one file, without a "-wal".
    char* message = nullptr;
    rc = sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string cause = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return failed(cause);
    }
    rc = sqlite3_close(to);
    if (rc != SQLITE_OK) return failed(sqlite3_errstr(rc));
    to = nullptr;
    return {};
}

// The copy and whatever SQLite kept beside it.
void remove_copy(const fs::path& part) {
    std::error_code ignored;
    for (const char* ending : {"", "-journal", "-wal", "-shm"})
        fs::remove(fs::path(part.string() + ending), ignored);
}

}  // namespace

Result<MapInfo> import_mbtiles(Maps& maps, const fs::path& source) {
    const auto step = [&](ImportStep s) -> Status {
        return maps.import_fault ? maps.import_fault(s) : Status{};
    };
    VANTREL_TRY(check_map_file(source));
    if (auto checked = read_mbtiles_metadata(source, maps.limits); !checked)
        return fail("Not a usable MBTiles map: " + checked.message(), checked.error().cause);
    VANTREL_TRY(step(ImportStep::create_folder));
    VANTREL_TRY(vault::create_private_folders(maps.folder));
    std::string stem = source.has_filename() ? source.stem().string() : std::string();
    if (stem.empty() || !utf8::valid(stem)) stem = "map";
    const std::string file = map_file_slug(stem) + ".mbtiles";
    const fs::path target = maps.folder / file;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail("A map with that name is already here");
    // Copied under a ".part" name first and checked there, so that a copy that can't be used
    // never looks like a map; every failure from here on takes the copy away.
    fs::path part = target;
    part += ".part";
    remove_copy(part);
    if (Status copied = step(ImportStep::copy);
        !copied || !(copied = copy_map_database(source, part, target))) {
        remove_copy(part);
        return copied.error();
    }
    if (Status kept = step(ImportStep::keep_time); !kept) {
        remove_copy(part);
        return kept.error();
    }
    const auto modified = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(part, modified, ec);
    if (ec) {
        // The copy goes, and the reason is the failure itself, not the removal's outcome.
        remove_copy(part);
        return fail("Couldn't give the copied map the time of the original", ec.message());
    }
    Status usable = step(ImportStep::check_copy);
    if (usable) {
        if (auto checked = read_mbtiles_metadata(part, maps.limits); !checked)
            usable = fail("The copy of the map can't be used: " + checked.message(),
                          checked.error().cause);
    }
    if (!usable) {
        remove_copy(part);
        return usable.error();
    }
    if (fs::exists(fs::symlink_status(target, ec))) {
        remove_copy(part);
        return fail("A map with that name is already here");
    }
    if (Status renamed = step(ImportStep::rename);
        !renamed || !(renamed = vault::rename_durably(part, target))) {
        remove_copy(part);
        return renamed.error();
    }
    // In place: a failure now takes the map out of the list and the folder again.
    const auto undo = [&](Error error) -> Error {
        (void)delete_map(maps, file);
        return error;
    };
    if (Status reloaded = step(ImportStep::reload); !reloaded || !(reloaded = reload_maps(maps)))
        return undo(reloaded.error());
    if (Status read = step(ImportStep::read_back); !read) return undo(read.error());
    auto info = read_mbtiles_metadata(target, maps.limits);
    if (!info) return undo(info.error());
    return info;
}

Status delete_map(Maps& maps, std::string_view file) {
    if (file.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        !file.ends_with(".mbtiles"))
        return fail("Not a map file");
    {
        std::lock_guard lock(maps.open_mutex);
        std::erase_if(maps.open_maps, [&](const auto& m) { return m->file == file; });
    }
    const fs::path path = maps.folder / std::string(file);
    if (::unlink(path.c_str()) != 0)
        return vault::file_error(vault::FileAction::remove, errno, path);
    return {};
}

void cancel_map_work(Maps& maps) {
    maps.cancel->exchange(true);
}

std::string map_file_slug(std::string_view title) {
    const std::string text = utf8::decode_lossy(trim(title));
    // Letters and digits are kept (ASCII capitals lowered); every run of anything else is one
    // dash between pieces.
    std::string out;
    std::size_t chars = 0;
    bool dash_due = false;
    for (std::size_t pos = 0, len = 0; pos < text.size() && chars < kSlugMaxChars; pos += len) {
        const char32_t cp = utf8::decode_at(text, pos, len).value_or(0xFFFD);
        if (!is_letter_or_digit(cp)) {
            dash_due = !out.empty();
            continue;
        }
        if (dash_due) {
            out += '-';
            dash_due = false;
            if (++chars == kSlugMaxChars) break;
        }
        if (cp < 0x80)
            out += ascii_lower(static_cast<char>(cp));
        else
            out.append(text, pos, len);
        ++chars;
    }
    return out.empty() ? std::string("map") : out;
}

}  // namespace vantrel::maps
