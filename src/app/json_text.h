// The one place where JSON values become text and page text becomes JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantrel::app {

using Json = nlohmann::json;

// Compact JSON text; fails (instead of throwing) on a string that is not valid UTF-8.
Result<std::string> to_json_text(const Json& value);

struct JsonLimits {
    std::size_t max_bytes = 16u << 20;
    std::size_t max_depth = 64;
};

// Parses text from outside (the page, a socket): size and nesting are bounded.
Result<Json> parse_json_text(std::string_view text, JsonLimits limits = {});

}  // namespace vantrel::app
