// The radio checks: what in the connected radio's own settings and recent state keeps messages
// from getting through (region, transmitting, the settings others must match, hop limit,
// relaying, firmware, own key, node list, air time, send queue, the last day's direct messages).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/delivery.h"
#include "diagnostics/findings.h"
#include "radio/radio_info.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::diagnostics {

struct RadioFacts {
    radio::RadioInfo picture;
    std::optional<double> channel_utilization;         // percent
    std::optional<double> air_util_tx;                 // percent
    std::string firmware;                              // empty without device metadata
    std::vector<delivery::DeliveryRecord> deliveries;  // last 24 h, newest first, at most 500
    std::uint64_t node_count = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> queue;  // (free, max)
};

inline constexpr std::int64_t kTelemetryWindowMs = 7'200'000;
inline constexpr std::int64_t kRecentDeliveriesMs = 86'400'000;
inline constexpr std::int64_t kRecentDeliveriesLimit = 500;

// The facts from the session's picture and, when a store is given (it may be null), from its
// telemetry of the own node and its deliveries; `now_ms` is the wall clock in milliseconds.
// Fails with the store's error.
runtime::Task<Result<RadioFacts>> collect_radio_facts(std::shared_ptr<radio::Session> session,
                                                      std::shared_ptr<store::Store> store,
                                                      std::int64_t now_ms);
// The facts' store part over an already copied picture (what the task does after the copy).
Result<RadioFacts> radio_facts_from(radio::RadioInfo picture, store::Store* store,
                                    std::int64_t now_ms);

std::vector<Finding> radio_config_checks(const RadioFacts& facts);

}  // namespace vantrel::diagnostics
