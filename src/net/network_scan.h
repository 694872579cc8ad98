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

// The instance part of an announced full name: up to its first "._meshtastic", unescaped, as
// text (bytes that are not UTF-8 become U+FFFD).
std::string instance_name(std::string_view full_name);

// Adds a resolved service to the list: one entry per IPv4 address, the first resolution of an
// address winning; a service with no IPv4 address is not offered.
void add_network_radio(std::vector<NetworkRadio>& radios, const MdnsResolved& resolved);

// Asks and listens for `seconds` on the runtime, then returns the radios heard, in the order
// they were resolved. A time over a minute is refused before anything starts.
runtime::Task<Result<std::vector<NetworkRadio>>> mdns_browse(std::uint64_t seconds,
                                                             runtime::Clock& clock,
                                                             MdnsQuerierOptions options = {});

// The interface command: a browse of `seconds` (4 when none) on the shared runtime's clock.
runtime::Task<Result<std::vector<NetworkRadio>>> scan_network(std::optional<std::uint64_t> seconds);

nlohmann::json network_radios_json(const std::vector<NetworkRadio>& radios);

}  // namespace vantrel::net
