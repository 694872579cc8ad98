/*
 * Gathers DNS responses into a picture of one service type. take() folds each message into two
 * maps, one of instances and one of hosts, and returns the services whose port or addresses differ
 * from what it last returned. The maps are joined by the lowercased SRV target, so an address is
 * kept only for a host that some SRV has already named. open_questions() reads the same maps for
 * what is still lacking. Nothing is ever removed: a record with a zero TTL is skipped, not taken
 * as a withdrawal.
 */
#include "net/mdns_resolver.h"

#include <algorithm>

#include "util/text.h"

namespace vantrel::net {

namespace {

template <class T>
void add_unique(std::vector<T>& list, const T& value) {
    // Values stay in order of arrival, so the front one never changes; add_network_radio shows
    // that one. Past the bound, new values are dropped silently.
    if (list.size() < kMaxMdnsAddresses && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

}  // namespace

MdnsResolver::MdnsResolver(std::string service_type) : service_(std::move(service_type)) {}

std::vector<MdnsResolved> MdnsResolver::take(const DnsMessage& response) {
    std::vector<MdnsResolved> out;
    if (!response.is_response()) return out;
    // PTR first, then SRV, then addresses: one packet usually carries all three.
    for (const auto& r : response.records) {
        const auto* ptr = std::get_if<DnsPtr>(&r.data);
        if (!ptr || r.type != static_cast<std::uint16_t>(DnsType::PTR) || r.ttl == 0) continue;
        if (!dns_name_equal(r.name, service_)) continue;
        const std::string key = ascii_lowercase(ptr->target);
        // A repeated PTR must not replace the entry, or its SRV and last report would be lost. At
        // the bound new names are ignored while known ones still update.
        if (instances_.count(key) || instances_.size() >= kMaxMdnsInstances) continue;
        instances_.emplace(key, Instance{ptr->target, std::nullopt, std::nullopt});
        instance_order_.push_back(key);
    }
    for (const auto& r : response.records) {
        const auto* srv = std::get_if<DnsSrv>(&r.data);
        if (!srv || r.type != static_cast<std::uint16_t>(DnsType::SRV) || r.ttl == 0) continue;
        auto it = instances_.find(ascii_lowercase(r.name));
        if (it == instances_.end()) continue;
        it->second.srv = *srv;
        const std::string host = ascii_lowercase(srv->target);
        if (!hosts_.count(host) && hosts_.size() < kMaxMdnsHosts) hosts_.emplace(host, Host{});
    }
    // A separate pass, so an address placed before its SRV in the packet still finds its host.
    for (const auto& r : response.records) {
        if (r.ttl == 0) continue;
        auto it = hosts_.find(ascii_lowercase(r.name));
        if (it == hosts_.end()) continue;
        if (const auto* a = std::get_if<DnsA>(&r.data);
            a && r.type == static_cast<std::uint16_t>(DnsType::A))
            add_unique(it->second.ipv4, a->address);
        if (const auto* a = std::get_if<DnsAaaa>(&r.data);
            a && r.type == static_cast<std::uint16_t>(DnsType::AAAA))
            add_unique(it->second.ipv6, a->address);
    }
    for (const auto& key : instance_order_) {
        Instance& inst = instances_.at(key);
        if (!inst.srv) continue;
        auto host = hosts_.find(ascii_lowercase(inst.srv->target));
        if (host == hosts_.end() || (host->second.ipv4.empty() && host->second.ipv6.empty()))
            continue;
        MdnsResolved resolved{inst.full_name, host->second.ipv4, host->second.ipv6, inst.srv->port};
        // After a report with one IPv4 address, the same answer again yields nothing, but a new
        // AAAA yields the service once more with both addresses.
        if (inst.last_reported == resolved) continue;
        inst.last_reported = resolved;
        out.push_back(std::move(resolved));
    }
    return out;
}

std::vector<DnsQuestion> MdnsResolver::open_questions() const {
    std::vector<DnsQuestion> out;
    out.push_back({service_, static_cast<std::uint16_t>(DnsType::PTR), kDnsClassIn});
    for (const auto& key : instance_order_) {
        const Instance& inst = instances_.at(key);
        if (!inst.srv) {
            out.push_back({inst.full_name, static_cast<std::uint16_t>(DnsType::SRV), kDnsClassIn});
            continue;
        }
        auto host = hosts_.find(ascii_lowercase(inst.srv->target));
        // One address of either family is enough: a host with only IPv4 is not asked for IPv6.
        if (host != hosts_.end() && host->second.ipv4.empty() && host->second.ipv6.empty()) {
            out.push_back({inst.srv->target, static_cast<std::uint16_t>(DnsType::A), kDnsClassIn});
            out.push_back(
                {inst.srv->target, static_cast<std::uint16_t>(DnsType::AAAA), kDnsClassIn});
        }
    }
    return out;
}

}  // namespace vantrel::net
