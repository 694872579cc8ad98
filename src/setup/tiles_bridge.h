// The `tiles` scheme: map tiles for the page, answered off the window's thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"

namespace vantrel::setup {

struct TileAnswer {
    int status = 204;
    std::string media_type;                                    // empty: no Content-Type
    std::vector<std::pair<std::string, std::string>> headers;  // besides the Content-Type
    std::string body;
};

// The path of a request URI without query or fragment; an empty path is "/".
std::string tile_request_path(std::string_view uri);

// The answer for one tile path from the offline map library.
TileAnswer tiles_answer(app::App& app, std::string_view path);

}  // namespace vantrel::setup
