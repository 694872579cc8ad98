// What a UF2 image says of itself: the chip family its blocks name, and whether it is whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "firmware/release_zip.h"
#include "util/result.h"

namespace vantrel::firmware {

inline constexpr std::size_t kUf2BlockBytes = 512;

// The family a UF2 image names in its first block: Nrf52 for 0xADA52840; Rp2040 for the
// RP2040 and RP2350 ids (0xE48BFF56, 57, 59, 5A and 5B); Unknown otherwise, and for an image
// whose first block is not a UF2 block carrying a family id.
ChipFamily uf2_image_family(std::span<const std::uint8_t> image);

// A bootloader restarts into the new firmware only once it holds every block the image
// announces, so a file cut short is copied for nothing: refuses, naming the file, an image that
// isn't N whole blocks each numbered once from 0 to N - 1, whose blocks disagree on N or on
// the family, or one with a block that isn't a UF2 block.
Status check_uf2_image(std::string_view name, std::span<const std::uint8_t> image);

}  // namespace vantrel::firmware
