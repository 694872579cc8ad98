// The firmware made ready for a road, in memory: one UF2 file for a bootloader drive, or the
// ESP32 images with the flash address each is written at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "firmware/manifest.h"
#include "util/secure.h"

namespace vantrel::firmware {

struct Uf2Image {
    std::string name;
    Bytes bytes;
};
struct Esp32Part {
    PlannedImage image;
    Bytes bytes;
};
struct Esp32Images {
    std::vector<Esp32Part> parts;  // written in this order
    // Where the board's partitions end, from its manifest: the end of the flash to erase and
    // check against when the chip doesn't tell its size.
    std::optional<std::uint32_t> layout_end;
};
using PreparedImage = std::variant<Uf2Image, Esp32Images>;

}  // namespace vantrel::firmware
