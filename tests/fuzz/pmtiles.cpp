// A PMTiles archive as the reader meets it in a local file: the header and root directory, the
// metadata, and tiles found through leaf directories and their cache. Every step reads or fails
// with a sentence; a tile found twice (the second time from the cache) is found the same; a found
// tile lies in the tile data. The same bytes served by a loopback range server open as the local
// file does, and the import of the file and the download of an area of the served archive write
// a map the library reads, or fail with a sentence. The directory decoding itself is the `maps`
// harness's.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "maps/extract.h"
#include "maps/library.h"
#include "maps/pmtiles.h"
#include "runtime/runtime.h"
#include "sim/http_sim.h"

namespace {

using namespace vantrel;

// A written map, when there is one, is one the library reads; a refusal has a sentence.
void check_written(const Result<maps::MapInfo>& written, const maps::Maps& library) {
    if (!written) {
        fuzz::check(!written.message().empty(), "an extraction refused without a sentence");
        return;
    }
    auto read = maps::read_mbtiles_metadata(library.folder / written->file);
    fuzz::check(read.ok(), "a written map the library can't read");
    fuzz::check(!read->bounds || maps::on_the_globe(*read->bounds), "written bounds off the globe");
}

}  // namespace

VANTREL_FUZZ_TARGET(pmtiles) {
    using namespace vantrel;
    // One file per process, removed when it ends.
    struct Scratch {
        std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("vantrel-fuzz-pmtiles-" + std::to_string(::getpid()));
        std::filesystem::path path = root / "archive.pmtiles";
        Scratch() { std::filesystem::create_directories(root); }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    };
    static const Scratch scratch;
    static sim::HttpSim server;
    const std::filesystem::path& file = scratch.path;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto opened = runtime::block_on(maps::pmtiles_header(maps::PmtilesSource{file}));
    sim::HttpRoute route{200, std::string(fuzz::text_of(data, size))};
    route.ranges = true;
    server.set("/archive.pmtiles", route);
    const auto remote = [&] {
        return maps::PmtilesSource{
            {}, maps::PmtilesRemote{http::Client({}, {}), server.base() + "/archive.pmtiles"}};
    };
    auto served = runtime::block_on(maps::pmtiles_header(remote()));
    if (served) {
        fuzz::check(opened.ok() || size == 0, "an archive that opens served but not as a file");
        if (opened)
            fuzz::check((*served)->root == (*opened)->root &&
                            (*served)->tile_data_offset == (*opened)->tile_data_offset &&
                            (*served)->west == (*opened)->west &&
                            (*served)->north == (*opened)->north,
                        "the served archive reads otherwise than the file");
    } else {
        fuzz::check(!served.message().empty(), "a served archive refused without a sentence");
    }
    if (!opened) {
        fuzz::check(!opened.message().empty(), "an archive refused without a sentence");
        return 0;
    }
    const std::shared_ptr<const maps::PmtilesArchive> archive = *opened;

    // The whole import plans every tile up to the archive's own zoom: kept to archives a run
    // plans quickly. The area download plans a small area to zoom 2.
    std::error_code ignored;
    maps::Maps library(scratch.root / "maps");
    std::filesystem::remove_all(library.folder, ignored);
    if (archive->max_zoom <= 4)
        check_written(runtime::block_on(maps::map_import_run(library, file, {})), library);
    if (served)
        check_written(runtime::block_on(maps::map_area_run(
                          library, remote(), maps::Bounds{-10, -10, 10, 10}, 2, "area", {})),
                      library);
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
