// `vantrel-dev maps`: the offline map library and PMTiles archives by hand.
//     maps list FOLDER               the usable MBTiles maps in FOLDER, as map_list answers
//     maps tile FOLDER PATH ...      the tiles scheme's answer for each PATH (such as
//                                    /v/3/4/2.pbf), from one load of the folder
//     maps pmtiles FILE [Z/X/Y ...]  an archive's header and metadata, then each tile's id and
//                                    bytes in hex (inflated when the archive's tiles are gzip);
//                                    FILE may be an http(s) address
//     maps import SOURCE FOLDER [W,S,E,N MAXZOOM NAME]
//                                    a local .mbtiles or .pmtiles file imported into FOLDER, or
//                                    an area of a local or remote PMTiles archive written there as
//                                    a map download writes it; progress lines on stderr, then the
//                                    new map's record or "error: TEXT"
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dev_command.h"
#include "json/json_text.h"
#include "maps/extract.h"
#include "maps/gunzip.h"
#include "maps/library.h"
#include "maps/pmtiles.h"
#include "maps/tiles.h"
#include "runtime/runtime.h"
#include "util/int_text.h"

namespace vantrel::dev {
namespace {

using namespace vantrel::maps;

const char kMapsUsage[] =
    "list FOLDER | tile FOLDER PATH ... | pmtiles FILE [Z/X/Y ...] | import SOURCE FOLDER "
    "[W,S,E,N MAXZOOM NAME]\n"
    "list lists the MBTiles maps of a maps folder as map_list answers; tile shows the tiles\n"
    "scheme's answer for each path (/v/3/4/2.pbf); pmtiles prints a PMTiles archive's header\n"
    "and metadata and each tile's id and bytes; import imports a PMTiles file or address into\n"
    "a maps folder (an area and zoom, or the whole archive)";

int maps_usage();

PmtilesSource source_of(const std::string& where) {
    if (where.starts_with("http://") || where.starts_with("https://"))
        return PmtilesSource{{}, PmtilesRemote{http::http_client(), where}};
    return PmtilesSource{where, std::nullopt};
}

int import(std::span<const std::string> args) {
    if (args.size() != 2 && args.size() != 5) return maps_usage();
    Maps maps(args[1]);
    MapProgress progress = [](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        std::fprintf(stderr, "progress %.*s %llu/%llu\n", static_cast<int>(phase.size()),
                     phase.data(), static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
    };
    Result<MapInfo> info = fail("");
    if (args.size() == 2) {
        info = runtime::block_on(map_import_run(maps, args[0], progress));
    } else {
        double edges[4];
        if (std::sscanf(args[2].c_str(), "%lf,%lf,%lf,%lf", &edges[0], &edges[1], &edges[2],
                        &edges[3]) != 4)
            return maps_usage();
        auto zoom = parse_u8(args[3]);
        if (!zoom) return maps_usage();
        info = runtime::block_on(map_area_run(maps, source_of(args[0]),
                                              Bounds{edges[0], edges[1], edges[2], edges[3]}, *zoom,
                                              args[4], progress));
    }
    if (!info) {
        std::printf("error: %s\n", info.message().c_str());
        return 1;
    }
    std::string out;
    write_map_info(out, *info);
    std::printf("%s\n", out.c_str());
    return 0;
}

int maps_usage() {
    std::fprintf(stderr, "usage: vantrel-dev maps %s\n", kMapsUsage);
    return 2;
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// "z/x/y id=N none", "z/x/y id=N HEX" or "z/x/y error: TEXT".
std::string tile_line(const std::shared_ptr<const PmtilesArchive>& archive,
                      const std::string& zxy) {
    const auto a = zxy.find('/');
    const auto b = zxy.find('/', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return zxy + " error: not Z/X/Y";
    auto z = parse_u8(zxy.substr(0, a));
    auto x = parse_u32(zxy.substr(a + 1, b - a - 1));
    auto y = parse_u32(zxy.substr(b + 1));
    if (!z || !x || !y) return zxy + " error: not Z/X/Y";
    const auto id = pmtiles_tile_id(*z, *x, *y);
    if (!id) return zxy + " error: outside the tile space";
    const std::string head = fmt::format("{} id={}", zxy, *id);
    auto found = runtime::block_on(pmtiles_find_tile(archive, *id));
    if (!found) return head + " error: " + found.message();
    if (!*found) return head + " none";
    auto bytes = runtime::block_on(pmtiles_read_tile(archive, **found));
    if (!bytes) return head + " error: " + bytes.message();
    if (archive->tile_compression == 2) {
        auto inflated = gunzip_bytes(*bytes);
        if (!inflated) return head + " error: " + inflated.message();
        return head + " " + hex(*inflated);
    }
    return head + " " + hex(*bytes);
}

int pmtiles(std::span<const std::string> args) {
    auto opened = runtime::block_on(pmtiles_header(source_of(args[0])));
    if (!opened) {
        std::printf("error: %s\n", opened.message().c_str());
        return 1;
    }
    const auto& archive = *opened;
    auto metadata = runtime::block_on(pmtiles_read_metadata(archive));
    Json header = {{"tileType", archive->tile_type},
                   {"tileCompression", archive->tile_compression},
                   {"maxZoom", archive->max_zoom},
                   {"bounds", {archive->west, archive->south, archive->east, archive->north}},
                   {"rootEntries", archive->root.size()}};
    if (metadata) {
        header["metadata"] = metadata->value;
        if (metadata->unreadable) header["metadataUnreadable"] = *metadata->unreadable;
    } else
        header["metadataError"] = metadata.message();
    std::printf("%s\n", json::json_to_text(header).c_str());
    for (const auto& zxy : args.subspan(1)) std::printf("%s\n", tile_line(archive, zxy).c_str());
    return 0;
}

int run_maps(std::span<const std::string> args) {
    if (args.size() == 2 && args[0] == "list") {
        std::printf("%s\n", map_infos_json(list_map_folder(args[1])).text.c_str());
        return 0;
    }
    if (args.size() >= 3 && args[0] == "tile") {
        Maps maps(args[1]);
        if (auto loaded = reload_maps(maps); !loaded)
            std::fprintf(stderr, "vantrel-dev maps: %s\n", loaded.message().c_str());
        for (const auto& path : args.subspan(2)) {
            const TileResponse r = tiles_protocol_handler(maps, path);
            std::printf("status %d\n", r.status);
            for (const auto& [name, value] : r.headers)
                std::printf("%s: %s\n", name.c_str(), value.c_str());
            std::printf("%zu bytes\n%s\n", r.body.size(), hex(r.body).c_str());
        }
        return 0;
    }
    if (args.size() >= 2 && args[0] == "pmtiles") return pmtiles(args.subspan(1));
    if (args.size() >= 3 && args[0] == "import") return import(args.subspan(1));
    return maps_usage();
}

}  // namespace

VANTREL_DEV_COMMAND("maps", kMapsUsage, run_maps);

}  // namespace vantrel::dev
