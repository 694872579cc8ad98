/*
 * Wraps the JSON library so that failures come back as results with a message fit to show.
 */
#include "app/json_text.h"

#include <fmt/format.h>

#include "json/json_parse.h"
#include "json/json_text.h"

namespace vantrel::app {

Result<std::string> to_json_text(const Json& value) { return json::json_to_text(value); }

Result<Json> parse_json_text(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes)
        return fail(fmt::format("The JSON text is too long ({} bytes, at most {}).", text.size(),
                                limits.max_bytes));
    json::ParseOptions options;
    // The default limit of 64 gives the parser 65, while the message below names 64.
    options.depth_limit = limits.max_depth + 1;
    options.repeated_keys = json::RepeatedKeys::KeepLast;
    auto value = json::parse_json(text, options);
    if (value) return std::move(*value);
    // Deep nesting is told apart by the parser's wording alone; other wording falls through to the
    // general failure.
    if (value.message().find("recursion limit exceeded") != std::string::npos)
        return fail(fmt::format("The JSON text is nested more than {} levels deep.", limits.max_depth));
    return fail("The JSON text is not valid.", value.message());
}

}  // namespace vantrel::app
