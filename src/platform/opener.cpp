#include "platform/opener.h"

namespace vantrel::platform {

Status check_openable_url(std::string_view url) {
    const auto colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https") return {};
    return fail("Only mailto:, tel:, http: and https: addresses can be opened.");
}

Status check_revealable_path(const std::filesystem::path& path) {
    // The system would read the path only up to a NUL, and show another file.
    if (path.native().find('\0') != std::string::npos)
        return fail("The file to show can't have a NUL character in its name.");
    if (path.is_absolute()) return {};
    return fail("The file to show must be given with its full path.");
}

}  // namespace vantrel::platform
