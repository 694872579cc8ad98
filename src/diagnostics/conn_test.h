// The connection test: a traceroute to one node, then a few test packets sent to it directly and
// broadcast on one of the radio's channels, each judged by its delivery record. Progress goes out
// as "connTest" mesh events; the result, with its report, is the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/delivery.h"
#include "diagnostics/findings.h"
#include "json/json_fwd.h"
#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::diagnostics {

inline constexpr std::uint32_t kMaxTestPackets = 5;
// A test of the connected radio itself is refused before anything is sent.
inline constexpr char kOwnNodeTestText[] =
    "That's this radio: pick another node to test the connection to";

struct ConnTestPlan {
    std::uint32_t node = 0;
    std::uint32_t packets = 0;
    bool traceroute = true;
    std::optional<std::uint32_t> channel{};  // none: no channel phase
};

// What became of one test packet. Fields in the order of its JSON form.
struct ConnTestPacket {
    std::uint32_t packetId = 0;  // 0: sending failed
    std::uint32_t to = 0;
    std::string outcome;  // "confirmed", "failed", "repeated", "unconfirmed" or "waiting"
    std::string title;    // the send failure's text
    std::optional<std::int64_t> ms;  // send to confirmation, else to the first repeat
    std::optional<std::uint32_t> hops;
    std::optional<std::string> code;  // of the last "error" event

    friend bool operator==(const ConnTestPacket&, const ConnTestPacket&) = default;
};

struct ConnTestResult {
    std::uint32_t node = 0;
    std::int64_t started = 0;
    std::optional<Json> trace;
    std::optional<std::string> traceError;
    // The relays of the stored traceroute before this run, when the new one went another way.
    std::optional<std::vector<std::uint32_t>> previousRoute;
    std::vector<ConnTestPacket> packets;
    std::vector<ConnTestPacket> channelPackets;
    bool cancelled = false;
    std::vector<Finding> findings;
};

struct ConnTestTiming {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds pause{2000};  // after every test packet
    // A packet's wait: the base plus this much per hop of the radio's hop limit.
    std::chrono::milliseconds packet_base{20000};
    std::chrono::milliseconds packet_per_hop{8000};
};

// One test at a time in the whole program, and a stop request for it.
struct ConnTestFlags {
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
};
ConnTestFlags& conn_test_flags();

// The non-negative integers of the array under `key` ("towards", "back"), each as its low 32
// bits; none when the trace is no object or the member is no array.
std::optional<std::vector<std::uint32_t>> route_list(const Json& trace, const char* key);
std::optional<std::vector<std::uint32_t>> route_towards(const Json& trace);

// The verdict on one sent packet from the delivery record read last; `final` when the wait
// ended on a final event rather than on the deadline or a stop.
ConnTestPacket conn_test_verdict(std::uint32_t packet_id, std::uint32_t to,
                                 const std::optional<delivery::DeliveryRecord>& record,
                                 std::int64_t sent_at, bool final);
// Whether the record ends a packet's wait.
bool conn_test_decided(const delivery::DeliveryRecord& record);

// As in the events: a value tree.
Json conn_test_packet_json(const ConnTestPacket& packet);
// The answer: compact, members in record order, the findings as the findings writer puts them.
std::string conn_test_result_json(const ConnTestResult& result);

// The run itself: "No channel {}" or the public-channel refusal before anything is sent.
runtime::Task<Result<ConnTestResult>> conn_test_run(std::shared_ptr<zozi::Zozi> mesh,
                                                    std::shared_ptr<radio::Session> session,
                                                    ConnTestPlan plan, ConnTestFlags& flags,
                                                    ConnTestTiming timing = {});

// The command: the connected session, the plan's bounds, one test at a time (the running mark
// is cleared however the run ends, a destroyed task included), then the run's answer text.
runtime::Task<Result<std::string>> connection_test(std::shared_ptr<zozi::Zozi> mesh,
                                                   std::shared_ptr<radio::Radio> radio,
                                                   ConnTestPlan plan, ConnTestFlags& flags,
                                                   ConnTestTiming timing = {});
// Asks a running test to stop before its next packet (and ends a packet's wait at its next poll).
void connection_test_cancel(ConnTestFlags& flags);

}  // namespace vantrel::diagnostics
