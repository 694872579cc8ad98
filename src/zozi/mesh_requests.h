// Asking one node of the mesh for something and waiting for its answer: a traceroute, a
// telemetry report of a chosen kind, its position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "proto/ports.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// How long a traceroute waits: 10 s per hop plus 20 s.
runtime::Duration traceroute_timeout(std::uint32_t hop_limit);
inline constexpr std::chrono::seconds kAnswerTimeout{60};

// The traceroute result: "from", "to", "towards", "snrTowards", "back", "snrBack", "time";
// SNR entries are quarter dB (-128: unknown, null).
Json traceroute_json(std::uint32_t from, std::uint32_t to, const proto::RouteDiscovery& route,
                     std::int64_t time);

// The Telemetry asking for the kind named by `kind` (device metrics for any other text).
proto::Telemetry telemetry_request(std::string_view kind);

// Stored (when a store is open) and announced as "traceroute".
runtime::Task<Result<Json>> request_traceroute(std::shared_ptr<Zozi> mesh,
                                               std::shared_ptr<radio::Session> session,
                                               std::uint32_t node);
runtime::Task<Result<proto::Telemetry>> request_node_telemetry(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, std::string kind,
    std::uint32_t node, std::uint32_t channel);
runtime::Task<Status> request_node_position(std::shared_ptr<Zozi> mesh,
                                            std::shared_ptr<radio::Session> session,
                                            std::uint32_t node);

// Compact protobuf JSON text.
std::string telemetry_json_string(const proto::Telemetry& telemetry);

}  // namespace vantrel::zozi
