/*
 * Reads the 512-byte blocks of a UF2 image held in memory and tells from their headers which chip
 * the image is for and whether it is complete. The family lookup looks at the first block alone,
 * while the completeness check walks the blocks in file order and holds each against the first.
 * Both test the size before they read, because the readers underneath do no bounds checks of their
 * own.
 */
#include "firmware/uf2_image.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "util/text.h"

namespace vantrel::firmware {

namespace {

constexpr std::uint32_t kUf2MagicStart0 = 0x0A324655;
constexpr std::uint32_t kUf2MagicStart1 = 0x9E5D5157;
constexpr std::uint32_t kUf2MagicEnd = 0x0AB16F30;
constexpr std::uint32_t kUf2FamilyIdFlag = 0x2000;

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of `at`
// matters: 55 46 32 0A gives 0x0A324655. The caller must make sure that at + 3 lies inside the
// span.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

struct Block {
    bool magic = false;
    std::uint32_t number = 0;
    std::uint32_t count = 0;
    std::optional<std::uint32_t> family;
};

Block read_block(std::span<const std::uint8_t> image, std::size_t index) {
    const std::size_t at = index * kUf2BlockBytes;
    Block b;
    b.magic = le32(image, at) == kUf2MagicStart0 && le32(image, at + 4) == kUf2MagicStart1 &&
              le32(image, at + 508) == kUf2MagicEnd;
    b.number = le32(image, at + 20);
    b.count = le32(image, at + 24);
    // The word at 28 is read as a family id only when the flag is set. Left empty otherwise, so a
    // block without an id stays distinct from one whose id is 0.
    if (le32(image, at + 8) & kUf2FamilyIdFlag) b.family = le32(image, at + 28);
    return b;
}

}  // namespace

ChipFamily uf2_image_family(std::span<const std::uint8_t> image) {
    // The size test has to stand first: the short circuit keeps le32 from reading past the end of
    // a shorter image.
    if (image.size() < kUf2BlockBytes || le32(image, 0) != kUf2MagicStart0 ||
        le32(image, 4) != kUf2MagicStart1 || (le32(image, 8) & kUf2FamilyIdFlag) == 0)
        return ChipFamily::unknown;
    switch (le32(image, 28)) {
        case 0xADA52840:
            return ChipFamily::nrf52;
        case 0xE48BFF56:
        case 0xE48BFF57:
        case 0xE48BFF59:
        case 0xE48BFF5A:
        case 0xE48BFF5B:
            return ChipFamily::rp2040;
        default:
            return ChipFamily::unknown;
    }
}

Status check_uf2_image(std::string_view name_text, std::span<const std::uint8_t> image) {
    const std::string name = one_line(name_text);
    if (image.size() < kUf2BlockBytes || le32(image, 0) != kUf2MagicStart0 ||
        le32(image, 4) != kUf2MagicStart1)
        return fail(fmt::format("{} isn't a valid UF2 file", name));
    const Block first = read_block(image, 0);
    // The count comes from the file: compared in 64 bits, and nothing is sized by it before the
    // file's own size agrees with it.
    const std::uint64_t announced = std::uint64_t{first.count} * kUf2BlockBytes;
    // The match is exact: 3 announced blocks need 1536 bytes, and 1535 or 1537 are both refused.
    // An image that passes holds at least one block, so first.count is at least 1 and first.count
    // - 1 below can't wrap.
    if (image.size() != announced)
        return fail(fmt::format(
            "{} is cut short or damaged: its first block announces {} blocks ({} bytes), but the "
            "file holds {} bytes. Nothing was written.",
            name, first.count, announced, image.size()));
    std::vector<bool> seen(first.count, false);
    for (std::size_t i = 0; i < first.count; ++i) {
        const Block b = read_block(image, i);
        if (!b.magic)
            return fail(fmt::format(
                "{} is damaged: its block {} isn't a UF2 block. Nothing was written.", name, i));
        if (b.count != first.count)
            return fail(fmt::format(
                "{} is damaged: its blocks disagree on how many blocks it has ({} and {}). "
                "Nothing was written.",
                name, first.count, b.count));
        // Compares optionals, so a block without a family id beside one that has an id counts as a
        // mix too.
        if (b.family != first.family)
            return fail(
                fmt::format("{} mixes blocks for different chips. Nothing was written.", name));
        // The range test comes first because it guards the index into `seen`. As many blocks as
        // numbers, all in range and none repeated, leave no gap, so no search for missing numbers
        // is needed after the loop.
        if (b.number >= first.count || seen[b.number])
            return fail(fmt::format(
                "{} is damaged: its blocks aren't numbered 0 to {} once each. Nothing was "
                "written.",
                name, first.count - 1));
        seen[b.number] = true;
    }
    return {};
}

}  // namespace vantrel::firmware
