// A small mDNS querier: asks for one service type with legacy unicast queries (sent from an
// ephemeral port, so responders answer us directly), follows up with SRV and address
// questions, and reports resolved services. IPv4 only. It runs on a thread of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/mdns_resolver.h"
#include "util/result.h"

namespace vantrel::net {

struct MdnsQuerierOptions {
    // Where the queries go: the mDNS group by default; tests point it at a loopback responder.
    Ipv4 destination{224, 0, 0, 251};
    std::uint16_t port = 5353;
    // How often the open questions are asked again while the querier runs.
    std::chrono::milliseconds requery_interval{1000};
};

enum class MdnsNext { event, timed_out, ended };

struct MdnsEvent {
    MdnsNext kind = MdnsNext::ended;
    std::optional<MdnsResolved> resolved;  // set for MdnsNext::event
};

// The stream of browse events that the network scan reads.
class MdnsEventSource {
  public:
    virtual ~MdnsEventSource() = default;
    // The next event, or timed_out at `deadline` (a steady-clock time), or ended.
    virtual MdnsEvent next(std::chrono::steady_clock::time_point deadline) = 0;
};

class MdnsQuerier final : public MdnsEventSource {
  public:
    // Opens the socket and starts the thread.
    static Result<std::unique_ptr<MdnsQuerier>> start(std::string service_type,
                                                      MdnsQuerierOptions options = {});
    ~MdnsQuerier() override;  // shuts down; the thread wakes at once and is joined

    MdnsEvent next(std::chrono::steady_clock::time_point deadline) override;
    // Asks the thread to stop without waiting for it; the event stream then ends.
    void shutdown();

    struct State;

  private:
    explicit MdnsQuerier(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace vantrel::net
