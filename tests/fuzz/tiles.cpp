// The `tiles` scheme's address: the path taken from a request's address, and the tile it names.
// The path holds no query or fragment; a named tile has a kind, a zoom the maps have and a path
// without a way out of the tile space, and written again it names the same tile.
#include <string>

#include "fuzz_target.h"
#include "maps/tiles.h"
#include "setup/tiles_bridge.h"

VANTREL_FUZZ_TARGET(tiles) {
    using namespace vantrel;
    const std::string uri(fuzz::text_of(data, size));
    const std::string path = setup::tile_request_path(uri);
    fuzz::check(!path.empty(), "an empty path");
    fuzz::check(path.find_first_of("?#") == std::string::npos, "a query or fragment in the path");
    const auto parsed = maps::parse_tile_path(path);
    const auto* request = std::get_if<maps::TileRequest>(&parsed);
    if (!request) return 0;
    fuzz::check(request->kind == 'v' || request->kind == 'r', "a tile of no kind");
    fuzz::check(request->z <= 22, "a zoom past the deepest");
    fuzz::check(path.find("..") == std::string::npos && path.find('\0') == std::string::npos,
                "a tile named by a path that leaves the tile space");
    // Appended piece by piece rather than joined to temporaries, which g++ 12 at -O3 takes for an
    // overflowing copy (-Wstringop-overflow, a false positive).
    std::string again = "/";
    again += request->kind;
    for (const std::uint32_t n : {std::uint32_t{request->z}, request->x, request->y}) {
        again += '/';
        again += std::to_string(n);
    }
    const auto reparsed = maps::parse_tile_path(again);
    const auto* same = std::get_if<maps::TileRequest>(&reparsed);
    fuzz::check(same && same->kind == request->kind && same->z == request->z &&
                    same->x == request->x && same->y == request->y,
                "a tile written again names another");
    return 0;
}
