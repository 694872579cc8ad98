// The network scan: radios that announce themselves with mDNS service discovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/mdns_querier.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::net {

inline constexpr std::string_view MESHTASTIC_MDNS_SERVICE = "_meshtastic._tcp.local.";
inline constexpr std::uint64_t kDefaultNetworkScanSeconds = 4;

struct NetworkRadio {
    std::string name;
    std::string host;  // dotted decimal IPv4
    std::uint16_t port = 0;
    friend bool operator==(const NetworkRadio&, const NetworkRadio&) = default;
};

// The instance part of an announced full name: up to its first "._meshtastic", unescaped.
std::string instance_name(std::string_view full_name);

// Reads events until `deadline` on `clock` or the end of the stream; one entry per IPv4
// address, the first resolution of an address winning.
std::vector<NetworkRadio> collect_network_radios(MdnsEventSource& source, runtime::Clock& clock,
                                                 runtime::TimePoint deadline);

// Starts a querier, collects for `seconds`, shuts the querier down. Blocking.
Result<std::vector<NetworkRadio>> mdns_browse(std::uint64_t seconds, runtime::Clock& clock,
                                              const MdnsQuerierOptions& options = {});

// The interface command: runs the browse on the blocking pool.
runtime::Task<Result<std::vector<NetworkRadio>>> scan_network(std::optional<std::uint64_t> seconds);

nlohmann::json network_radios_json(const std::vector<NetworkRadio>& radios);

}  // namespace vantrel::net
