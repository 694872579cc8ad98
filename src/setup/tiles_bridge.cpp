/*
 * Turns a tile request into a library lookup: one function cuts the URI down to its path, the
 * other asks the map library and sorts the response into a TileAnswer.
 */
#include "setup/tiles_bridge.h"

#include "maps/tiles.h"

namespace vantrel::setup {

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

TileAnswer tiles_answer(app::App& app, std::string_view path) {
    TileAnswer answer;
    auto maps = app.states.get<maps::Maps>();
    // With no library registered the answer keeps its default status 204 and an empty body.
    if (!maps) {
        answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
        return answer;
    }
    maps::TileResponse response = maps::tiles_protocol_handler(*maps, path);
    answer.status = response.status;
    for (auto& [name, value] : response.headers) {
        if (name == "Content-Type")
            answer.media_type = std::move(value);
        else
            answer.headers.emplace_back(std::move(name), std::move(value));
    }
    answer.body = std::move(response.body);
    return answer;
}

}  // namespace vantrel::setup
