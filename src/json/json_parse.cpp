/*
 * Turns JSON text into a value tree with one cursor that must reach the end of the text. The
 * bounded reader checks the length, runs the strict one and rewords its failure as a sentence.
 * Payload text goes through the bounded reader with its default limits.
 */
#include "json/json_parse.h"

#include <string>

#include <nlohmann/json.hpp>

#include "json/json_cursor.h"

namespace vantrel::json {

Result<Json> parse_json(std::string_view text, const ParseOptions& options) {
    JsonCursor cursor(text);
    Json root;
    if (!cursor.tree(root, 0, options)) return cursor.error();
    cursor.skip_space();
    if (!cursor.at_end()) {
        cursor.fail_here("trailing characters");
        return cursor.error();
    }
    return root;
}

std::string json_too_long_text(std::size_t bytes, std::size_t at_most) {
    return "The JSON text is too long (" + std::to_string(bytes) + " bytes, at most " +
           std::to_string(at_most) + ").";
}

Result<Json> parse_json_text(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes)
        return fail(json_too_long_text(text.size(), limits.max_bytes));
    ParseOptions options;
    // The parser refuses a container on the level equal to its limit, so a max_depth of 64 is
    // passed as 65: level 64 reads, level 65 fails.
    options.depth_limit = limits.max_depth + 1;
    options.repeated_keys = RepeatedKeys::KeepLast;
    auto tree = parse_json(text, options);
    if (tree) return std::move(*tree);
    const std::string& why = tree.message();
    // The depth failure is recognised by its wording, so this text must stay the same as the
    // cursor's message.
    if (why.find("recursion limit exceeded") != std::string::npos)
        return fail("The JSON text is nested more than " + std::to_string(limits.max_depth) +
                    " levels deep.");
    return fail("The JSON text is not valid.", why);
}

Json payload_tree(JsonPayload payload) {
    if (auto* tree = std::get_if<Json>(&payload)) return std::move(*tree);
    auto parsed = parse_json_text(std::get<JsonText>(payload).text);
    // Text beyond the default limits gives null too.
    return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace vantrel::json
