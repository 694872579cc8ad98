/*
 * Writes and reads frames as a plain run of length-prefixed payloads with no count or header, so
 * read_frames goes on until the data ends and an empty file gives an empty list.
 */
#include "workloads.h"

#include <fstream>
#include <iterator>

#include "proto/codec_fast.h"
#include "proto/wire.h"

namespace vantrel::bench {

bool write_frames(const std::filesystem::path& path, const Frames& frames) {
    proto::Bytes out;
    for (const auto& frame : frames) {
        // Ten bytes fit any 64-bit varint at seven bits each.
        std::uint8_t length[10];
        out.insert(out.end(), length, proto::fast::put_varint(frame.size(), length));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file.flush());
}

std::optional<Frames> read_frames(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    const proto::Bytes data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    proto::Cursor in(data);
    Frames frames;
    while (in.remaining > 0) {
        std::uint64_t len = 0;
        // One damaged length discards the whole file, and checking it first keeps the copy below
        // within the data.
        if (!proto::read_varint(in, len).ok() || len > in.remaining) return std::nullopt;
        frames.emplace_back(in.data, in.data + len);
        in.advance(len);
    }
    return frames;
}

}  // namespace vantrel::bench
