// A PMTiles archive as the reader meets it in a local file: the header and root directory, the
// metadata, and tiles found through leaf directories and their cache. Every step reads or fails
// with a sentence; a tile found twice (the second time from the cache) is found the same; a found
// tile lies in the tile data. The directory decoding itself is the `maps` harness's.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "maps/pmtiles.h"
#include "runtime/runtime.h"

VANTREL_FUZZ_TARGET(pmtiles) {
    using namespace vantrel;
    // One file per process, removed when it ends.
    struct Scratch {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("vantrel-fuzz-pmtiles-" + std::to_string(::getpid()));
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };
    static const Scratch scratch;
    const std::filesystem::path& file = scratch.path;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto opened = runtime::block_on(maps::pmtiles_header(maps::PmtilesSource{file}));
    if (!opened) {
        fuzz::check(!opened.message().empty(), "an archive refused without a sentence");
        return 0;
    }
    const std::shared_ptr<const maps::PmtilesArchive> archive = *opened;
    auto metadata = runtime::block_on(maps::pmtiles_read_metadata(archive));
    if (metadata)
        fuzz::check(!metadata->unreadable || metadata->value.is_null(),
                    "unreadable metadata with a value");
    else
        fuzz::check(!metadata.message().empty(), "metadata refused without a sentence");

    // The ids the root names, and the first few of all.
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < archive->root.size() && i < 32; ++i)
        ids.push_back(archive->root[i].tile_id);
    for (std::uint64_t id = 0; id < 8; ++id) ids.push_back(id);
    for (const std::uint64_t id : ids) {
        auto first = runtime::block_on(maps::pmtiles_find_tile(archive, id));
        auto again = runtime::block_on(maps::pmtiles_find_tile(archive, id));
        fuzz::check(first.ok() == again.ok(), "a tile found once and refused once");
        if (!first) continue;
        fuzz::check(*first == *again, "a tile found in two places");
        if (!*first) continue;
        fuzz::check((*first)->offset >= archive->tile_data_offset, "a tile before the tile data");
        if ((*first)->length > (std::size_t{1} << 16)) continue;
        auto bytes = runtime::block_on(maps::pmtiles_read_tile(archive, **first));
        if (bytes) fuzz::check(bytes->size() == (*first)->length, "a tile of another length");
    }
    return 0;
}
