#include "app/json_text.h"

#include <fmt/format.h>

namespace vantrel::app {

Result<std::string> to_json_text(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return fail("The answer could not be written as JSON.", e.what());
    }
}

Result<Json> parse_json_text(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes)
        return fail(fmt::format("The JSON text is too long ({} bytes, at most {}).", text.size(),
                                limits.max_bytes));
    bool too_deep = false;
    auto guard = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= limits.max_depth) {
            too_deep = true;
        }
        return !too_deep;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), guard);
        if (too_deep)
            return fail(
                fmt::format("The JSON text is nested more than {} levels deep.", limits.max_depth));
        return value;
    } catch (const Json::exception& e) {
        if (too_deep)
            return fail(
                fmt::format("The JSON text is nested more than {} levels deep.", limits.max_depth));
        return fail("The JSON text is not valid.", e.what());
    }
}

}  // namespace vantrel::app
