/*
 * Reduces a request URI to its path and answers tile requests with a fixed 204.
 */
#include "app/tiles_bridge.h"

namespace vantrel::app {

std::string tile_request_path(std::string_view uri) {
    std::string_view rest = uri;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        auto slash = rest.find_first_of("/?#");
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return "/";
    return std::string(rest);
}

TileAnswer tiles_answer(App&, std::string_view) {
    return TileAnswer{204, {}, {}};
}

}  // namespace vantrel::app
