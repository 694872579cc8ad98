#include "platform/gpu.h"

#include <cstddef>
#include <string>

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

// A device folder never holds more than a few dozen entries; stop well past that.
constexpr std::size_t kMaxEntries = 256;

}  // namespace

bool has_render_node(const fs::path& dri) {
    std::error_code ec;
    fs::directory_iterator it(dri, ec);
    std::size_t seen = 0;
    for (; !ec && it != fs::directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
        if (it->path().filename().native().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

}  // namespace vantrel::platform
