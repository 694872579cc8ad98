// The `tiles` scheme: the page's map asks for /KIND/Z/X/Y[.EXT] and gets the tile from the open
// maps, or an empty answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "maps/library.h"

namespace vantrel::maps {

struct TileRequest {
    char kind;  // 'v' vector, 'r' raster
    std::uint8_t z;
    std::uint32_t x;
    std::uint32_t y;  // from the north, as the page counts
};

struct Tile {
    std::string bytes;
    std::string mime_type;
};

struct TileResponse {
    int status = 204;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Why a path names no tile: not of the tile form (204, as for a tile no map holds), or an
// attempt to leave the tile space (404).
enum class TilePathFault { no_tile, refused };

std::variant<TileRequest, TilePathFault> parse_tile_path(std::string_view path);

// The tile from the first open map of the request's kind that holds it, inflated when a vector
// tile is stored gzip-compressed.
std::optional<Tile> mbtiles_lookup(Maps& maps, char kind, std::uint8_t z, std::uint32_t x,
                                   std::uint32_t y);

// The whole answer to one request path (without query or fragment).
TileResponse tiles_protocol_handler(Maps& maps, std::string_view path);

}  // namespace vantrel::maps
