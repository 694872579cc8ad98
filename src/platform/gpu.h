// Whether this machine has a graphics device that programs can render on (a DRM render node).
#pragma once

#include <filesystem>

namespace vantrel::platform {

// True when `dri` (normally /dev/dri) holds a render node ("renderD128", ...). Without one, a
// program's OpenGL runs on a software rasteriser.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace vantrel::platform
