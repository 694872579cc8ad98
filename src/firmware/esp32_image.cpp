/*
 * Checks that a firmware file is whole from what its own bytes say. check_firmware_file picks the
 * check by the file's name, and esp32_image_length walks one image: header, segments, checksum
 * byte, then an optional SHA-256 digest. The walk keeps its position within the image, so each
 * remaining-bytes subtraction stays at or above zero. A length that runs past the end is reported
 * as a cut file, a value that disagrees as damage.
 */
#include "firmware/esp32_image.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "firmware/uf2_image.h"
#include "util/text.h"

namespace vantrel::firmware {

namespace {

constexpr std::size_t kHeaderBytes = 24;  // the common header and its extension
constexpr std::size_t kSegmentHeaderBytes = 8;
constexpr std::size_t kMaxSegments = 16;  // what the ROM and the bootloader load
constexpr std::size_t kHashAppendedAt = 23;
constexpr std::uint8_t kChecksumSeed = 0xEF;
constexpr std::size_t kDigestBytes = 32;

// Reads the lowest byte first: 10 02 00 00 gives 0x210. There is no bounds check here, so the
// caller must know that four bytes follow `at`.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

Error cut_short(const std::string& name, std::size_t at, std::size_t size) {
    return fail(fmt::format(
        "{} is cut short: its ESP32 image at 0x{:X} goes on past the file's end ({} bytes). The "
        "download was cut off or the file was changed; nothing was kept.",
        name, at, size));
}

Error damaged(const std::string& name, std::size_t at, std::string_view what) {
    return fail(fmt::format(
        "{} is damaged: in its ESP32 image at 0x{:X}, {}. The download was corrupted or the file "
        "was changed; nothing was kept.",
        name, at, what));
}

}  // namespace

Result<std::size_t> esp32_image_length(std::string_view name_text,
                                       std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::string name = one_line(name_text);
    // The first test guards the second: with `at` past the end, the unsigned subtraction would
    // wrap to a huge number and pass.
    if (at >= bytes.size() || bytes.size() - at < kHeaderBytes)
        return cut_short(name, at, bytes.size());
    const auto image = bytes.subspan(at);
    if (image[0] != kEsp32ImageMagic)
        return damaged(name, at, "the first byte isn't the image magic 0xE9");
    const std::size_t segments = image[1];
    if (segments == 0 || segments > kMaxSegments)
        return damaged(name, at,
                       fmt::format("the header counts {} segments (1 to {} can be loaded)",
                                   segments, kMaxSegments));
    // Lengths come from the file: each is held against what is left before it is used.
    std::size_t pos = kHeaderBytes;
    std::uint8_t checksum = kChecksumSeed;
    for (std::size_t i = 0; i < segments; ++i) {
        if (image.size() - pos < kSegmentHeaderBytes) return cut_short(name, at, bytes.size());
        const std::size_t length = le32(image, pos + 4);
        pos += kSegmentHeaderBytes;
        // Compared as what is left against `length`, not as pos + length against the size, because
        // that sum could overflow where size_t has 32 bits.
        if (image.size() - pos < length) return cut_short(name, at, bytes.size());
        // Only segment data enters the checksum; the image header and the segment headers stay out
        // of it.
        for (const std::uint8_t b : image.subspan(pos, length)) checksum ^= b;
        pos += length;
    }
    // The checksum byte ends the image at a multiple of 16 bytes.
    const std::size_t checksum_at = pos + (15 - pos % 16);
    // For segments ending at 100 the checksum sits at 111 and the image is 112 bytes long; ending
    // at 111 it follows at once, and ending at 112 it moves on to 127.
    if (checksum_at >= image.size()) return cut_short(name, at, bytes.size());
    if (image[checksum_at] != checksum)
        return damaged(name, at, "the checksum doesn't match the segments");
    std::size_t length = checksum_at + 1;
    // The digest covers everything from the image's start through the checksum byte. Any flag
    // value other than 1 means no digest is looked for, and the length ends at the checksum.
    if (image[kHashAppendedAt] == 1) {
        if (image.size() - length < kDigestBytes) return cut_short(name, at, bytes.size());
        std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256(digest.data(), image.data(), length);
        if (!std::equal(digest.begin(), digest.end(),
                        image.begin() + static_cast<std::ptrdiff_t>(length)))
            return damaged(name, at, "the SHA-256 digest doesn't match the contents");
        length += kDigestBytes;
    }
    return length;
}

Status check_firmware_file(std::string_view name, std::span<const std::uint8_t> bytes) {
    const std::string lower = ascii_lowercase(name);
    if (lower.ends_with(".uf2")) return check_uf2_image(name, bytes);
    if (!lower.ends_with(".bin")) return {};
    // Has to come before the plain ".bin" case, which such a name matches as well. Here the app
    // image is required: a file that ends before its offset is refused as cut short, even if its
    // start passed.
    if (lower.ends_with(".factory.bin")) {
        // The bootloader first (at 0, or where the chip's ROM looks for it), then the app.
        if (!bytes.empty() && bytes[0] == kEsp32ImageMagic)
            VANTREL_TRY(esp32_image_length(name, bytes));
        VANTREL_TRY(esp32_image_length(name, bytes, kEsp32FactoryAppOffset));
        return {};
    }
    // The empty test comes first because an empty span has no first byte to read.
    if (bytes.empty() || bytes[0] != kEsp32ImageMagic) return {};
    VANTREL_TRY(esp32_image_length(name, bytes));
    return {};
}

}  // namespace vantrel::firmware
