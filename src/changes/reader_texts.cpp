/*
 * Joins the accepted names into the expected part of the error: a and b give "one of `a`, `b`".
 */
#include "changes/reader_texts.h"

#include <fmt/format.h>

namespace vantrel::changes {

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return json::unknown_variant_error(name, expected);
}

}  // namespace vantrel::changes
