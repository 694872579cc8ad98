// The recorded workloads of the codec benchmark: FromRadio payloads kept as one file each, every
// payload a varint length followed by its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vantrel::bench {

using Frames = std::vector<std::vector<std::uint8_t>>;

bool write_frames(const std::filesystem::path& path, const Frames& frames);
// Nothing when the file is missing or damaged.
std::optional<Frames> read_frames(const std::filesystem::path& path);

}  // namespace vantrel::bench
