#include "maps/library.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "json/json_text.h"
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

// West and east within -180..180, south and north within -90..90, south not north of north.
bool on_the_globe(const Bounds& b) {
    const auto lon = [](double v) { return v >= -180 && v <= 180; };
    const auto lat = [](double v) { return v >= -90 && v <= 90; };
    return lon(b.west) && lon(b.east) && lat(b.south) && lat(b.north) && b.south <= b.north;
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

Result<MapInfo> read_mbtiles_metadata(const fs::path& path) {
    // SQLite's open would wait for ever on a FIFO (or read a device): only a regular file is
    // opened, a link followed to one as well.
    VANTREL_TRY(check_map_file(path));
    sql::Database db =
        VANTREL_TRY_VALUE(sql::Database::open_read_only(path.string(), kBusyTimeoutMs));
    std::map<std::string, std::string> meta;
    {
        sql::Statement rows = VANTREL_TRY_VALUE(db.prepare("SELECT name, value FROM metadata"));
        while (VANTREL_TRY_VALUE(rows.step())) {
            std::string name = VANTREL_TRY_VALUE(rows.column_text(0));
            meta[std::move(name)] = VANTREL_TRY_VALUE(rows.column_text(1));
        }
        sql::Statement count = VANTREL_TRY_VALUE(db.prepare("SELECT count(*) FROM tiles LIMIT 1"));
        if (!VANTREL_TRY_VALUE(count.step())) return fail("The tiles table gave no count.");
        VANTREL_TRY(count.column_int64(0));
    }
    MapInfo info;
    if (auto it = meta.find("bounds"); it != meta.end()) info.bounds = read_bounds(it->second);
    if (info.bounds && !on_the_globe(*info.bounds))
        return fail("The map's bounds (" + one_line(meta["bounds"]) +
                    ") lie off the globe: longitudes go from -180 to 180 and latitudes from -90 "
                    "to 90, south of north");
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

std::vector<MapInfo> scan_map_folder(const fs::path& folder) {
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
    std::vector<MapInfo> infos;
    for (const auto& e : entries)
        if (auto info = read_mbtiles_metadata(e.path)) infos.push_back(std::move(*info));
    return infos;
}

Status reload_maps(Maps& maps) {
    std::vector<OpenMap> fresh;
    for (auto& info : scan_map_folder(maps.folder)) {
        sql::Database db = VANTREL_TRY_VALUE(
            sql::Database::open_read_only((maps.folder / info.file).string(), kBusyTimeoutMs));
        fresh.push_back(OpenMap{std::move(info.file), std::move(db), std::move(info.format)});
    }
    std::lock_guard lock(maps.open_mutex);
    maps.open_maps.swap(fresh);
    // The old connections close here, under the lock, as the lookups expect.
    fresh.clear();
    return {};
}

Result<MapInfo> import_mbtiles(Maps& maps, const fs::path& source) {
    VANTREL_TRY(check_map_file(source));
    if (!read_mbtiles_metadata(source)) return fail("Not a usable MBTiles map");
    VANTREL_TRY(vault::create_private_folders(maps.folder));
    std::string stem = source.has_filename() ? source.stem().string() : std::string();
    if (stem.empty() || !utf8::valid(stem)) stem = "map";
    const fs::path target = maps.folder / (map_file_slug(stem) + ".mbtiles");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail("A map with that name is already here");
    // Copied under a ".part" name first, so a copy cut short never looks like a map.
    fs::path part = target;
    part += ".part";
    fs::remove(part, ec);
    // The source was just read whole, so a failure here is the copy's own (a full disk, say).
    if (!fs::copy_file(source, part, fs::copy_options::none, ec)) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return vault::file_error(vault::FileAction::write, ec.value(), target);
    }
    const auto modified = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(part, modified, ec);
    if (ec) {
        // The copy goes, and the reason is the failure itself, not the removal's outcome.
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail("Couldn't give the copied map the time of the original", ec.message());
    }
    if (fs::exists(fs::symlink_status(target, ec))) {
        fs::remove(part, ec);
        return fail("A map with that name is already here");
    }
    VANTREL_TRY(vault::rename_durably(part, target));
    VANTREL_TRY(reload_maps(maps));
    return read_mbtiles_metadata(target);
}

Status delete_map(Maps& maps, std::string_view file) {
    if (file.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        !file.ends_with(".mbtiles"))
        return fail("Not a map file");
    {
        std::lock_guard lock(maps.open_mutex);
        std::erase_if(maps.open_maps, [&](const OpenMap& m) { return m.file == file; });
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
