// A QR code (error correction M, smallest version, automatic segment modes) as an SVG document.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vantrel::app {

// Fails with the encoder's text when the data does not fit in version 40.
Result<std::string> qr_svg(std::string_view text);

}  // namespace vantrel::app
