// A board's build as its ".mt.json" manifest describes it, and the ESP32 image plan: which of
// the build's files go to which flash address for an update or a full install. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/install_mode.h"
#include "util/result.h"

namespace vantrel::firmware {

// A manifest longer than this is refused unread.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

struct ManifestFile {
    std::string name;
    std::optional<std::string> md5;        // hexadecimal digest
    std::optional<std::uint64_t> bytes;    // declared size
    std::optional<std::string> part_name;  // "app0", "app1", "spiffs", ...
};

struct Partition {
    std::string name, type, subtype, offset, size;
};

struct BoardManifest {
    std::string version;
    std::optional<std::string> platformio_target;
    std::string mcu;
    std::vector<ManifestFile> files;
    std::vector<Partition> part;
};

struct PlannedImage {
    ManifestFile file;
    std::string label;  // "firmware", "update loader" or "filesystem"
    std::uint32_t offset = 0;
};

// The whole text as one manifest object; the reader's text for the first problem.
Result<BoardManifest> read_board_manifest(std::string_view text);

// Hexadecimal address text: any number of leading "0x", one optional "+", then hex digits
// that fit 32 bits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// One to three images in write order, or "The manifest lists no factory image" (full) /
// "The manifest lists no app image" (update).
Result<std::vector<PlannedImage>> esp32_image_plan(const BoardManifest& manifest, InstallMode mode);

// The end of the manifest's last partition (the largest offset plus size): how far a board's
// layout reaches into its flash. Nothing when it lists none, when an offset or size doesn't
// read, or when the end lies past the 16 MiB the ESP32 ROM addresses.
std::optional<std::uint32_t> partitions_end(const BoardManifest& manifest);

// The manifest's chip is an ESP32 one: "mcu" begins with "esp32" exactly.
bool mcu_is_esp32(const BoardManifest& manifest);

}  // namespace vantrel::firmware
