// The public map builds: which build's archive downloads and estimates read (chosen once a run),
// and the estimate of an area's tiles and bytes before a download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/http.h"
#include "maps/extract.h"
#include "maps/library.h"
#include "maps/pmtiles.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::maps {

struct MapBuildService {
    std::string builds_list = "https://build-metadata.protomaps.dev/builds.json";
    std::string archive_base = "https://build.protomaps.com";  // no trailing slash
    // The list may take this long in all, as an archive read of a small range may: a server
    // that sends a byte now and then never stalls, and is cut off here.
    std::chrono::milliseconds list_limit = kReadLimitBase;
};

// The managed state "build": the archive address of the chosen build, set by the first
// resolution and kept for the rest of the run.
struct MapDownloads {
    explicit MapDownloads(MapBuildService service_ = {}) : service(std::move(service_)) {}

    const MapBuildService service;
    std::mutex mutex;  // held only to read or store the address
    std::optional<std::string> archive;
};

inline constexpr std::size_t kMaxBuildsListBytes = std::size_t{8} << 20;

struct MapEstimate {
    std::uint64_t tiles = 0;
    std::uint64_t bytes = 0;
    std::uint8_t max_zoom = 0;
};
// {"tiles", "bytes", "maxZoom"}, in order.
JsonText map_estimate_json(const MapEstimate& estimate);

// A new client and the chosen build's archive address; a set `cancel` stops the list's request
// with "Cancelled".
runtime::Task<Result<std::pair<http::Client, std::string>>> map_builds_list(
    MapDownloads& builds, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
runtime::Task<Result<MapEstimate>> map_estimate_run(Maps& maps, MapDownloads& builds, Bounds area,
                                                    std::uint8_t max_zoom);
runtime::Task<Result<MapInfo>> map_download_run(Maps& maps, MapDownloads& builds, Bounds area,
                                                std::uint8_t max_zoom, std::string name,
                                                MapProgress progress);

}  // namespace vantrel::maps
