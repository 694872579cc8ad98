// The serial probe: asks the radio behind a port who it is with the start of the configuration
// exchange, without a connection, and sums up the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/link_item.h"
#include "link/link_timing.h"
#include "link/serial_link.h"
#include "platform/serial_port.h"
#include "proto/codec.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::discovery {

// The picture of one radio, from what it has told about itself: a probe collects it from its
// answers (everything the settings backup around a flash needs, not only the identity), and the
// radio session keeps the connected radio's current.
struct RadioInfo {
    std::vector<proto::Config> config;               // at most one per section kind
    std::vector<proto::ModuleConfig> module_config;  // at most one per module kind
    std::vector<proto::Channel> channels;            // at most one per index, sorted by index
    std::optional<proto::MyNodeInfo> my_info;
    std::optional<proto::DeviceMetadata> metadata;
    std::map<std::uint32_t, proto::NodeInfo> nodes;
    bool complete = false;  // the configuration exchange has ended

    friend bool operator==(const RadioInfo&, const RadioInfo&) = default;
};

// my_info, node_info, metadata, config, moduleConfig and channel replace what they name;
// config_complete_id sets the mark whatever its value; the rest changes nothing.
void radio_info_apply(RadioInfo& info, const proto::FromRadio& message);

struct RadioIdentity {
    std::uint32_t nodeNum = 0;
    std::string nodeId;
    std::string longName;
    std::string shortName;
    std::string hwModel;
    std::string pioEnv;
    std::string firmware;

    friend bool operator==(const RadioIdentity&, const RadioIdentity&) = default;
};

// Nothing until the radio has reported its own node.
std::optional<RadioIdentity> node_summary(const RadioInfo& info);

struct ProbeRequest {
    std::string port;
    std::chrono::milliseconds timeout{4000};
    std::optional<proto::AdminMessage> admin;
    bool wait_for_config_complete = false;
};

struct ProbeTiming {
    // The longest wait for an item; the request is repeated once after the first that runs
    // out.
    std::chrono::milliseconds max_wait{1500};
    std::chrono::milliseconds admin_pause{500};    // after the admin message
    std::chrono::milliseconds goodbye_pause{100};  // after the disconnect
    link::LinkTiming link;                         // of the serial link the probe opens
};

using ProbeOutcome = std::variant<RadioInfo, platform::PortError>;

// The exchange over an open link, which it ends before returning.
runtime::Task<RadioInfo> probe_link(link::LinkHandle link, ProbeRequest request,
                                    runtime::Clock& clock, ProbeTiming timing = {});

// Opens the port as a serial link on the blocking pool and runs the exchange.
runtime::Task<ProbeOutcome> probe_radio(ProbeRequest request, runtime::Clock& clock,
                                        ProbeTiming timing = {});

}  // namespace vantrel::discovery
