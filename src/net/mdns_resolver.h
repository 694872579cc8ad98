// Turns mDNS answers into resolved services: PTR gives the instances of a service type, SRV
// their port and host, A and AAAA the host's addresses. Pure: the querier feeds it messages
// and asks it what is still unknown.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/dns_message.h"

namespace vantrel::net {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// A service instance with its port and every address known for its host.
struct MdnsResolved {
    std::string full_name;  // as announced, with the final dot
    std::vector<Ipv4> ipv4;
    std::vector<Ipv6> ipv6;
    std::uint16_t port = 0;
    friend bool operator==(const MdnsResolved&, const MdnsResolved&) = default;
};

// Bounds on what answers from the network can make us keep.
inline constexpr std::size_t kMaxMdnsInstances = 64;
inline constexpr std::size_t kMaxMdnsHosts = 64;
inline constexpr std::size_t kMaxMdnsAddresses = 8;  // per host and family

class MdnsResolver {
  public:
    explicit MdnsResolver(std::string service_type);

    // Takes one response; returns each service that it resolved, or whose port or addresses
    // it changed, once.
    std::vector<MdnsResolved> take(const DnsMessage& response);

    // What to ask next: the service type's PTR, the SRV of instances without one, and the
    // A and AAAA of hosts without an address.
    std::vector<DnsQuestion> open_questions() const;

  private:
    struct Instance {
        std::string full_name;
        std::optional<DnsSrv> srv;
        std::optional<MdnsResolved> last_reported;
    };
    struct Host {
        std::vector<Ipv4> ipv4;
        std::vector<Ipv6> ipv6;
    };
    std::string service_;
    std::map<std::string, Instance> instances_;  // by case-folded name, in no meaningful order
    std::vector<std::string> instance_order_;    // first-seen order
    std::map<std::string, Host> hosts_;          // by case-folded name
};

}  // namespace vantrel::net
