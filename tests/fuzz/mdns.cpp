// mDNS answers through the resolver into the network scan's device list: the input is a run of
// packets, each behind its length (two bytes, big-endian; the rest of the input when the length
// runs past it). Whatever the answers say, what is kept stays within the resolver's bounds, every
// device in the list has its own address, and the list's JSON is valid text.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "net/dns_message.h"
#include "net/mdns_resolver.h"
#include "net/network_scan.h"
#include "util/utf8.h"

VANTREL_FUZZ_TARGET(mdns) {
    using namespace vantrel;
    net::MdnsResolver resolver{std::string(net::MESHTASTIC_MDNS_SERVICE)};
    std::vector<net::NetworkRadio> radios;
    std::size_t at = 0;
    while (at < size) {
        std::size_t n = size - at;
        if (n >= 2) {
            const std::size_t declared = (std::size_t{data[at]} << 8) | data[at + 1];
            at += 2;
            n = std::min(declared, size - at);
        }
        auto message = net::parse_dns_message({data + at, n});
        at += n;
        if (!message) continue;
        const auto resolved = resolver.take(*message);
        fuzz::check(resolved.size() <= net::kMaxMdnsInstances, "more services than instances kept");
        for (const auto& r : resolved) {
            fuzz::check(!r.ipv4.empty() || !r.ipv6.empty(),
                        "a service resolved without an address");
            fuzz::check(
                r.ipv4.size() <= net::kMaxMdnsAddresses && r.ipv6.size() <= net::kMaxMdnsAddresses,
                "more addresses kept than the bound");
            net::add_network_radio(radios, r);
        }
        fuzz::check(resolver.open_questions().size() <= 1 + 2 * net::kMaxMdnsInstances,
                    "more open questions than instances can ask");
    }
    fuzz::check(radios.size() <= net::kMaxMdnsHosts, "more devices than hosts kept");
    for (std::size_t i = 0; i < radios.size(); ++i) {
        fuzz::check(utf8::valid(radios[i].name), "a device name that is not UTF-8");
        for (std::size_t j = i + 1; j < radios.size(); ++j)
            fuzz::check(radios[i].host != radios[j].host, "two devices with one address");
    }
    try {
        (void)net::network_radios_json(radios).dump();
    } catch (const nlohmann::json::exception& e) {
        fuzz::fault(std::string("the device list's JSON can't be written: ") + e.what());
    }
    return 0;
}
