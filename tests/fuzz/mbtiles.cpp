// An MBTiles file as the map library meets one in its folder or at an import: the input is the
// file's own bytes when it starts as an SQLite database does, otherwise the SQL that builds it
// (tables or views of metadata and tiles, bounds, endless views). The library reads it within
// small limits: the reader, the folder's listing, the reload, tile lookups and the import each
// answer or refuse with a sentence. (A view may read the clock or random numbers, so two reads of
// one file need not agree.)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "maps/library.h"
#include "maps/tiles.h"

namespace {

namespace fs = std::filesystem;

// SQL that builds the file may create and fill tables and views, nothing else: no other file is
// attached or written, no setting changed. Building stops past a budget of its own.
int only_building(void*, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_VIEW:
        case SQLITE_INSERT:
        case SQLITE_READ:
        case SQLITE_SELECT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
        case SQLITE_TRANSACTION:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

int building_budget(void* steps) {
    return ++*static_cast<int*>(steps) > 2000 ? 1 : 0;
}

bool holds_word(std::string_view text, std::string_view word) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

void build_from_sql(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
        SQLITE_OK) {
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
        sqlite3_set_authorizer(db, only_building, nullptr);
        int steps = 0;
        sqlite3_progress_handler(db, 1000, building_budget, &steps);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
}

}  // namespace

VANTREL_FUZZ_TARGET(mbtiles) {
    using namespace vantrel;
    struct Scratch {
        fs::path root =
            fs::temp_directory_path() / ("vantrel-fuzz-mbtiles-" + std::to_string(::getpid()));
        ~Scratch() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    };
    static const Scratch scratch;
    std::error_code ec;
    fs::remove_all(scratch.root, ec);
    const fs::path folder = scratch.root / "maps";
    fs::create_directories(folder, ec);
    const fs::path file = folder / "input.mbtiles";

    const std::string_view bytes = fuzz::text_of(data, size);
    if (bytes.starts_with(std::string_view("SQLite format 3\0", 16))) {
        std::ofstream(file, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    } else {
        const std::string sql(bytes);
        // VACUUM INTO would write a file of the input's naming.
        if (sql.find('\0') != std::string::npos || holds_word(sql, "vacuum")) return 0;
        build_from_sql(file, sql);
        if (!fs::exists(file)) return 0;
    }

    maps::MapLimits limits;
    limits.steps = 200'000;
    limits.time = std::chrono::seconds(2);
    auto read = maps::read_mbtiles_metadata(file, limits);
    if (!read) {
        fuzz::check(!read.message().empty(), "a map refused without a sentence");
    } else {
        fuzz::check(!read->problem, "a usable map with a problem");
        if (read->bounds) fuzz::check(maps::on_the_globe(*read->bounds), "bounds off the globe");
        fuzz::check(read->file == "input.mbtiles", "the map under another file name");
    }
    const auto listed = maps::list_map_folder(folder, limits);
    fuzz::check(listed.size() == 1, "the folder's one file not listed once");
    if (listed[0].problem) fuzz::check(!listed[0].problem->empty(), "a problem without words");
    if (!listed[0].problem && listed[0].bounds)
        fuzz::check(maps::on_the_globe(*listed[0].bounds), "a listed map's bounds off the globe");

    maps::Maps maps(folder);
    maps.limits = limits;
    if (maps::reload_maps(maps)) {
        fuzz::check(maps.open_maps.size() <= 1, "one file open as more than one map");
        for (const char* path : {"/v/0/0/0.pbf", "/r/0/0/0.png", "/v/1/1/0", "/v/14/8000/5000"}) {
            const maps::TileResponse response = maps::tiles_protocol_handler(maps, path);
            fuzz::check(response.status == 200 || response.status == 204, "a tile answer of 404");
            fuzz::check(response.status == 200 || response.body.empty(), "an empty answer's body");
        }
    }

    maps::Maps library(scratch.root / "library");
    library.limits = limits;
    auto imported = maps::import_mbtiles(library, file);
    if (!imported) {
        fuzz::check(!imported.message().empty(), "an import refused without a sentence");
    } else if (imported->bounds) {
        fuzz::check(maps::on_the_globe(*imported->bounds),
                    "an imported map's bounds off the globe");
    }
    return 0;
}
