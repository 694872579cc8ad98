// MBTiles fixtures written by the sqlite3 tool, and gzip streams made by zlib, for the map tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace vantrel::maps::testing
