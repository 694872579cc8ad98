#include "changes/reader_texts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json_values.h"

namespace vantrel::changes {

std::string describe_value(const Json& value) {
    return json::describe_json_value(value, {.max_string_bytes = kShownBytes});
}

Error type_error(const Json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string shown(name);
    if (shown.size() > kShownBytes) {
        std::size_t end = kShownBytes;
        while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
        shown = shown.substr(0, end) + "...";
    }
    std::string expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return fail(fmt::format("unknown variant `{}`, expected {}", shown, expected));
}

}  // namespace vantrel::changes
