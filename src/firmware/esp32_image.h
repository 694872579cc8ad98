// What an ESP32 firmware file says of itself: its image header counts the segments that follow,
// each segment header gives its length, a checksum byte of the segments' bytes ends the image
// (a multiple of 16 bytes long), and a SHA-256 digest of all that may follow. A factory image
// holds the bootloader's image at its start and the app's at 0x10000.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"

namespace vantrel::firmware {

inline constexpr std::uint8_t kEsp32ImageMagic = 0xE9;
inline constexpr std::size_t kEsp32FactoryAppOffset = 0x10000;

// The length of the ESP32 image that starts at `at`, digest included, once its segments, its
// checksum and its digest agree with its bytes; refuses, naming the file, one that `bytes` holds
// only part of or whose checks fail. Bytes after the image are not looked at.
Result<std::size_t> esp32_image_length(std::string_view name, std::span<const std::uint8_t> bytes,
                                       std::size_t at = 0);

// A firmware file as a download brings it, by its name: a UF2 file holds every block it
// announces; a ".bin" that begins with the image magic holds the whole image (a ".factory.bin"
// its app at 0x10000 as well). Other files tell nothing of their length and pass.
Status check_firmware_file(std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace vantrel::firmware
