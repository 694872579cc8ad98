/*
 * Runs a timed mDNS browse and turns the services heard into a list of radios without repeated
 * addresses. scan_network fills in the default time and turns exceptions into errors; mdns_browse
 * checks the time, opens a querier and lets its callback fill a local list until the deadline.
 */
#include "net/network_scan.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "util/deadline.h"
#include "util/utf8.h"

namespace vantrel::net {

std::string instance_name(std::string_view full_name) {
    std::string out;
    for (std::size_t i = 0; i < full_name.size(); ++i) {
        // The escaped character is copied before the suffix test sees it, so an escaped dot can't
        // begin the suffix: "My\.Radio._meshtastic._tcp.local." gives "My.Radio". A lone backslash
        // at the very end is kept.
        if (full_name[i] == '\\' && i + 1 < full_name.size()) {
            out.push_back(full_name[++i]);
            continue;
        }
        if (full_name.substr(i).starts_with("._meshtastic")) return utf8::decode_lossy(out);
        out.push_back(full_name[i]);
    }
    // No "._meshtastic": the whole name as announced.
    return utf8::decode_lossy(full_name);
}

void add_network_radio(std::vector<NetworkRadio>& radios, const MdnsResolved& resolved) {
    if (resolved.ipv4.empty()) return;  // IPv6 only: not offered
    const auto& a = resolved.ipv4.front();
    std::string host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    // The port isn't compared. The resolver reports a service again when its port changes, and
    // that later report leaves the first entry as it was.
    for (const auto& e : radios)
        if (e.host == host) return;
    radios.push_back({instance_name(resolved.full_name), std::move(host), resolved.port});
}

runtime::Task<Result<std::vector<NetworkRadio>>> mdns_browse(std::uint64_t seconds,
                                                             runtime::Clock& clock,
                                                             MdnsQuerierOptions options) {
    auto deadline = scan_deadline(clock.now(), seconds);
    if (!deadline)
        co_return fail("That scan time is too long.", fmt::format("{} seconds", seconds));
    std::vector<NetworkRadio> radios;
    if (seconds == 0) co_return radios;
    auto executor = co_await boost::asio::this_coro::executor;
    VANTREL_CO_TRY_ASSIGN(querier, MdnsQuerier::open(executor, std::string(MESHTASTIC_MDNS_SERVICE),
                                                     std::move(options)));
    // The callback refers to the local list, which lives in this coroutine's frame until the run
    // has been awaited.
    auto running = querier->run_until(
        clock, *deadline, [&radios](const MdnsResolved& r) { add_network_radio(radios, r); });
    co_await std::move(running);
    co_return radios;
}

runtime::Task<Result<std::vector<NetworkRadio>>> scan_network(
    std::optional<std::uint64_t> seconds) {
    const std::uint64_t s = seconds.value_or(kDefaultNetworkScanSeconds);
    try {
        auto browsing = mdns_browse(s, runtime::shared_runtime().clock());
        // Awaiting here, inside the try, is what lets the handler below catch what the browse
        // throws.
        co_return co_await std::move(browsing);
    } catch (const std::exception& e) {
        co_return fail("The network scan failed", e.what());
    }
}

nlohmann::json network_radios_json(const std::vector<NetworkRadio>& radios) {
    auto out = nlohmann::json::array();
    for (const auto& r : radios)
        out.push_back({{"name", r.name}, {"host", r.host}, {"port", r.port}});
    return out;
}

}  // namespace vantrel::net
