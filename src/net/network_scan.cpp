#include "net/network_scan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "util/deadline.h"

namespace vantrel::net {

std::string instance_name(std::string_view full_name) {
    std::string out;
    for (std::size_t i = 0; i < full_name.size(); ++i) {
        if (full_name[i] == '\\' && i + 1 < full_name.size()) {
            out.push_back(full_name[++i]);
            continue;
        }
        if (full_name.substr(i).starts_with("._meshtastic")) return out;
        out.push_back(full_name[i]);
    }
    return std::string(full_name);  // no "._meshtastic": the whole name as announced
}

std::vector<NetworkRadio> collect_network_radios(MdnsEventSource& source, runtime::Clock& clock,
                                                 runtime::TimePoint deadline) {
    std::vector<NetworkRadio> out;
    while (clock.now() < deadline) {
        auto event = source.next(deadline);
        if (event.kind != MdnsNext::event) break;
        const auto& r = *event.resolved;
        if (r.ipv4.empty()) continue;  // IPv6 only: not offered
        const auto& a = r.ipv4.front();
        std::string host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        bool known = false;
        for (const auto& e : out) known = known || e.host == host;
        if (known) continue;
        out.push_back({instance_name(r.full_name), std::move(host), r.port});
    }
    return out;
}

Result<std::vector<NetworkRadio>> mdns_browse(std::uint64_t seconds, runtime::Clock& clock,
                                              const MdnsQuerierOptions& options) {
    // Refused before anything starts, so no querier is left running.
    auto deadline = deadline_after_seconds(clock.now(), seconds);
    if (!deadline) return fail("That scan time is too long.", fmt::format("{} seconds", seconds));
    auto querier = MdnsQuerier::start(std::string(MESHTASTIC_MDNS_SERVICE), options);
    if (!querier.ok()) return std::move(querier).error();
    auto radios = collect_network_radios(**querier, clock, *deadline);
    (*querier)->shutdown();
    return radios;
}

runtime::Task<Result<std::vector<NetworkRadio>>> scan_network(
    std::optional<std::uint64_t> seconds) {
    const std::uint64_t s = seconds.value_or(kDefaultNetworkScanSeconds);
    auto& clock = runtime::shared_runtime().clock();
    try {
        co_return co_await runtime::run_blocking([s, &clock] { return mdns_browse(s, clock); });
    } catch (const std::exception& e) {
        co_return fail(fmt::format("The network scan failed: {}", e.what()));
    }
}

nlohmann::json network_radios_json(const std::vector<NetworkRadio>& radios) {
    auto out = nlohmann::json::array();
    for (const auto& r : radios)
        out.push_back({{"name", r.name}, {"host", r.host}, {"port", r.port}});
    return out;
}

}  // namespace vantrel::net
