// Node facts: everything known about one other node that matters for reaching it, gathered
// from the session's picture of the radio and the radio's history store. Reads only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/delivery.h"
#include "radio/radio_info.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::diagnostics {

struct NodeFacts {
    std::vector<std::uint32_t> sharing_key_nodes;  // other stored nodes with the same key
    std::vector<std::pair<std::uint32_t, std::uint32_t>> channel_counts;  // (channel, messages)
    std::uint32_t pki_direct_count = 0;  // end-to-end encrypted direct messages received
    std::vector<delivery::DeliveryRecord> deliveries;  // to the node, last 7 days, newest first
    std::vector<std::pair<std::uint32_t, std::string>> channels;  // (index, name)
    nlohmann::json node = nlohmann::json::object();  // stored info, radio's record merged over
    nlohmann::json own;                              // the own node's record, or null
    std::int64_t last_heard = 0;                     // 0: never heard
    std::uint64_t node_count = 0;
    std::int64_t now = 0;
    std::uint32_t num = 0;
    bool key_changed = false;
};

inline constexpr std::int64_t kNodeDeliveriesMs = 604'800'000;
inline constexpr std::int64_t kNodeDeliveriesLimit = 200;

// Waits for the session's picture, then reads the store; fails with the database's error.
runtime::Task<Result<NodeFacts>> collect_node_facts(std::shared_ptr<radio::Session> session,
                                                    std::shared_ptr<store::Store> store,
                                                    std::uint32_t num, std::int64_t now_ms);
// The same over a picture already copied.
Result<NodeFacts> node_facts_from(const radio::RadioInfo& picture, store::Store& store,
                                  std::uint32_t num, std::int64_t now_ms);

}  // namespace vantrel::diagnostics
