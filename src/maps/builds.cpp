/*
 * Settles which public map build to read, then runs estimates and downloads against its archive.
 * Both runs clear the shared cancel flag and get a client and an archive address from
 * map_builds_list; the estimate then walks the archive's directory to add up tiles and bytes,
 * while the download hands a remote source to map_area_run. The address is kept under the builds'
 * mutex after the first successful lookup, so later runs skip the list request.
 */
#include "maps/builds.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/json_parse.h"
#include "maps/plan.h"
#include "maps/pmtiles.h"

namespace vantrel::maps {

namespace {

constexpr const char* kUnreadable = "Couldn't read the list of map builds";

// The key of the last build listed.
Result<std::string> last_build_key(std::string_view body) {
    auto parsed = json::parse_json_text(body);
    if (!parsed || !parsed->is_array()) return fail(kUnreadable);
    // Every entry is checked, not just the one used, so a single malformed build refuses the whole
    // list, and the at("key") below can't throw. A list with the keys "a" and "b" gives "b"; an
    // empty array passes this loop and gets its own message.
    for (const Json& build : *parsed) {
        if (!build.is_object()) return fail(kUnreadable);
        auto key = build.find("key");
        if (key == build.end() || !key->is_string()) return fail(kUnreadable);
    }
    if (parsed->empty()) return fail("No map builds listed");
    return parsed->back().at("key").get<std::string>();
}

}  // namespace

JsonText map_estimate_json(const MapEstimate& e) {
    return JsonText{
        fmt::format(R"({{"tiles":{},"bytes":{},"maxZoom":{}}})", e.tiles, e.bytes, e.max_zoom)};
}

runtime::Task<Result<std::pair<http::Client, std::string>>> map_builds_list(
    MapDownloads& builds, std::shared_ptr<const std::atomic<bool>> cancel) {
    http::Client client = http::http_client();
    std::optional<std::string> stored;
    {
        // The address is copied out in a scope of its own, so the mutex is released before the
        // request below suspends the coroutine.
        std::lock_guard lock(builds.mutex);
        stored = builds.archive;
    }
    if (stored) co_return std::pair{std::move(client), std::move(*stored)};
    http::Request request;
    request.url = builds.service.builds_list;
    request.max_body = kMaxBuildsListBytes;
    request.cancel = std::move(cancel);
    request.whole = builds.service.list_limit;
    auto outcome = co_await client.get(std::move(request));
    if (auto* fault = std::get_if<http::Fault>(&outcome)) {
        if (fault->cancelled) co_return fail("Cancelled");
        if (fault->too_slow)
            co_return fail(
                fmt::format(
                    "The list of map builds came too slowly: {} bytes in {} s", fault->received,
                    std::chrono::duration_cast<std::chrono::seconds>(builds.service.list_limit)
                        .count()),
                fault->text);
        // An oversized list reads to the user like an unparsable one; the HTTP client's own text
        // goes along as the second argument.
        if (fault->too_large) co_return fail(kUnreadable, fault->text);
        co_return fail(fault->text);
    }
    const auto& response = std::get<http::Response>(outcome);
    // Other statuses go on to the parser, which refuses a body that isn't a list of builds.
    if (response.status >= 400 && response.status <= 599)
        co_return fail(fmt::format("The server answered {}", http::status_text(response.status)));
    VANTREL_CO_TRY_ASSIGN(key, last_build_key(response.body));
    std::string address = builds.service.archive_base + "/" + key;
    {
        // Stored only once a key was read, so a failed or cancelled lookup leaves the address
        // unset and the next run asks again. The base has no trailing slash: with the key
        // "a.pmtiles" the address is the base followed by "/a.pmtiles".
        std::lock_guard lock(builds.mutex);
        builds.archive = address;
    }
    co_return std::pair{std::move(client), std::move(address)};
}

runtime::Task<Result<MapEstimate>> map_estimate_run(Maps& maps, MapDownloads& builds, Bounds area,
                                                    std::uint8_t max_zoom) {
    // The cancel of this run holds from its start, the builds request included.
    maps.cancel->store(false);
    auto resolving = co_await map_builds_list(builds, maps.cancel);
    VANTREL_CO_TRY_ASSIGN(build, std::move(resolving));
    // With a stored address no request was made that could notice a cancel, so the flag is looked
    // at here before the archive is opened.
    if (maps.cancel->load()) co_return fail("Cancelled");
    PmtilesSource source{
        {}, PmtilesRemote{std::move(build.first), std::move(build.second), maps.cancel}};
    auto opening = co_await pmtiles_header(std::move(source));
    VANTREL_CO_TRY_ASSIGN(archive, std::move(opening));
    auto planning = co_await pmtiles_directory_walk(archive, area, max_zoom, true, *maps.cancel);
    VANTREL_CO_TRY_ASSIGN(plan, std::move(planning));
    // The zoom reported is the plan's, which is why it is taken from there and not from the
    // max_zoom asked for.
    co_return MapEstimate{plan.count, plan.bytes, plan.max_zoom};
}

runtime::Task<Result<MapInfo>> map_download_run(Maps& maps, MapDownloads& builds, Bounds area,
                                                std::uint8_t max_zoom, std::string name,
                                                MapProgress progress) {
    // A cancel pressed while the builds are listed ends the download as well: the flag is
    // cleared here, once, and not again when the download proper starts.
    maps.cancel->store(false);
    auto resolving = co_await map_builds_list(builds, maps.cancel);
    VANTREL_CO_TRY_ASSIGN(build, std::move(resolving));
    // Unlike the estimate's source, this one is built without the cancel flag; map_area_run
    // receives maps, which holds it.
    PmtilesSource source{{}, PmtilesRemote{std::move(build.first), std::move(build.second)}};
    auto result = co_await map_area_run(maps, std::move(source), area, max_zoom, std::move(name),
                                        std::move(progress));
    co_return result;
}

}  // namespace vantrel::maps
