// A small mDNS querier on the runtime: asks for one service type on every up IPv4 interface
// with multicast, with legacy unicast queries (sent from an ephemeral port, so responders
// answer us directly), follows up with SRV and address questions, and also hears what
// responders announce to the mDNS group meanwhile. Every wait goes through the runtime Clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/mdns_resolver.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::net {

struct MdnsQuerierOptions {
    // Where the queries go: the mDNS group by default; tests point it at a loopback responder.
    Ipv4 destination{224, 0, 0, 251};
    std::uint16_t port = 5353;
    // How often the open questions are asked again while the querier runs.
    std::chrono::milliseconds requery_interval{1000};
    // The addresses of the interfaces asked on; none: every up interface with multicast.
    std::optional<std::vector<Ipv4>> interfaces;
    // The port on which announcements are heard (joined to the destination group when it is a
    // multicast address); 0 picks a free one (tests); none: announcements are not heard.
    std::optional<std::uint16_t> listen_port = 5353;
};

// One IPv4 address of a network interface, as the system lists it.
struct Ipv4Interface {
    std::string name;
    Ipv4 address{};
    bool up = false;
    bool multicast = false;
    friend bool operator==(const Ipv4Interface&, const Ipv4Interface&) = default;
};

inline constexpr std::size_t kMaxMdnsInterfaces = 32;

// The first address of every up interface with multicast, in list order, at most
// kMaxMdnsInterfaces of them.
std::vector<Ipv4> multicast_interfaces(const std::vector<Ipv4Interface>& interfaces);

// The system's IPv4 interface addresses.
Result<std::vector<Ipv4Interface>> list_ipv4_interfaces();

using MdnsResolvedFn = std::function<void(const MdnsResolved&)>;

class MdnsQuerier {
  public:
    // Opens one query socket per interface (the system's default one when no interface has
    // multicast) and the listening socket; all of them live on one strand of `executor`.
    static Result<std::unique_ptr<MdnsQuerier>> open(runtime::Executor executor,
                                                     std::string service_type,
                                                     MdnsQuerierOptions options = {});
    ~MdnsQuerier();
    MdnsQuerier(const MdnsQuerier&) = delete;
    MdnsQuerier& operator=(const MdnsQuerier&) = delete;

    // Where announcements are heard; nothing when no listening socket could be opened.
    std::optional<std::uint16_t> listen_port() const;

    // Asks and listens until `deadline` on `clock`, calling `on_resolved` with each service
    // as it is resolved or changed. Ends at once when the deadline has passed. One run at a
    // time.
    runtime::Task<void> run_until(runtime::Clock& clock, runtime::TimePoint deadline,
                                  MdnsResolvedFn on_resolved);

    struct State;

  private:
    explicit MdnsQuerier(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace vantrel::net
