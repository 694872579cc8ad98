#include "changes/reader_texts.h"

#include <fmt/format.h>

namespace vantrel::changes {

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
