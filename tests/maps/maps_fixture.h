// MBTiles fixtures written by the sqlite3 tool, small PMTiles archives, and gzip streams made by
// zlib, for the map tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "maps/pmtiles.h"

namespace vantrel::maps::testing {

// A quoted SQL text literal.
inline std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// An SQL blob literal of the bytes.
inline std::string sql_blob(const std::string& bytes) {
    std::string out = "X'";
    char hex[3];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out + "'";
}

// Runs SQL on a database file through the sqlite3 tool.
inline void run_sqlite(const std::filesystem::path& db, const std::string& sql) {
    const std::string command = std::string(VANTREL_SQLITE3) + " '" + db.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(sql.data(), 1, sql.size(), pipe);
    ASSERT_EQ(::pclose(pipe), 0) << sql;
}

struct StoredTile {
    int z;
    int column;
    int row;            // TMS: row 0 at the south
    std::string value;  // an SQL literal: sql_blob(...) or sql_text(...)
};

// An MBTiles file with these metadata rows and tiles.
inline void write_mbtiles(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, std::string>>& metadata,
                          const std::vector<StoredTile>& tiles = {}) {
    std::string sql =
        "CREATE TABLE metadata (name TEXT, value TEXT);"
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
        "tile_data BLOB);";
    for (const auto& [name, value] : metadata)
        sql += "INSERT INTO metadata VALUES (" + sql_text(name) + ", " + sql_text(value) + ");";
    for (const auto& t : tiles)
        sql += "INSERT INTO tiles VALUES (" + std::to_string(t.z) + ", " +
               std::to_string(t.column) + ", " + std::to_string(t.row) + ", " + t.value + ");";
    run_sqlite(path, sql);
}

inline void set_modified(const std::filesystem::path& path, int seconds_ago) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

inline std::string gzip(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// What a command prints on its standard output; the test fails when it exits with a fault.
inline std::string command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << command;
        return {};
    }
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
    return out;
}

inline void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
    out += static_cast<char>(v);
}

// A PMTiles directory as stored without compression: the count, then the columns of tile id
// differences, run lengths, lengths and offsets (each plus one).
inline std::string pmtiles_directory(const std::vector<DirEntry>& entries) {
    std::string out;
    put_varint(out, entries.size());
    std::uint64_t last = 0;
    for (const auto& e : entries) {
        put_varint(out, e.tile_id - last);
        last = e.tile_id;
    }
    for (const auto& e : entries) put_varint(out, e.run_length);
    for (const auto& e : entries) put_varint(out, e.length);
    for (const auto& e : entries) put_varint(out, e.offset + 1);
    return out;
}

// A version 3 archive of the world: the header, the root directory, the metadata, the leaf
// directories, then the tile data at `tiles_at` (zeros before it) or right after the leaves.
// Directories and metadata are not compressed.
struct ArchiveLayout {
    std::vector<DirEntry> root;
    std::string metadata;
    std::string leaves;  // the leaf directories section, as stored
    std::string tiles;   // the tile data section
    std::uint64_t tiles_at = 0;
    std::uint8_t tile_compression = 2;
    std::uint8_t max_zoom = 0;
    // West, south, east and north in units of 1e-7 degree, as the header stores them.
    std::int32_t bounds_e7[4] = {-1'800'000'000, -850'000'000, 1'800'000'000, 850'000'000};
};

inline std::string pmtiles_archive(const ArchiveLayout& a) {
    const std::string root = pmtiles_directory(a.root);
    std::string out(127, '\0');
    out.replace(0, 8, std::string("PMTiles\x03", 8));
    const auto put = [&](std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
    };
    const std::uint64_t root_at = 127;
    const std::uint64_t metadata_at = root_at + root.size();
    const std::uint64_t leaves_at = metadata_at + a.metadata.size();
    const std::uint64_t tiles_at = a.tiles_at ? a.tiles_at : leaves_at + a.leaves.size();
    const std::uint64_t fields[] = {root_at,   root.size(),     metadata_at, a.metadata.size(),
                                    leaves_at, a.leaves.size(), tiles_at,    a.tiles.size()};
    for (std::size_t i = 0; i < 8; ++i) put(8 + 8 * i, fields[i], 8);
    out[97] = 1;  // directories and metadata as they are
    out[98] = static_cast<char>(a.tile_compression);
    out[99] = 1;  // vector tiles
    out[101] = static_cast<char>(a.max_zoom);
    for (std::size_t i = 0; i < 4; ++i)
        put(102 + 4 * i, static_cast<std::uint32_t>(a.bounds_e7[i]), 4);
    out += root + a.metadata + a.leaves;
    if (out.size() > tiles_at) ADD_FAILURE() << "the tile data would overlap the directories";
    out.resize(tiles_at, '\0');
    return out + a.tiles;
}

}  // namespace vantrel::maps::testing
