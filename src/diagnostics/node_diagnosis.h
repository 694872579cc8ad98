// Node diagnosis: whether messages between one other node and the own radio can get through,
// as the gathered node facts tell: last heard, keys on both sides, shared channels, the recent
// direct messages, and the node's settings that affect delivery.
#pragma once

#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "diagnostics/findings.h"
#include "diagnostics/node_facts.h"

namespace vantrel::diagnostics {

// The codes of the "error" events that are PKI_FAILED or PKI_UNKNOWN_PUBKEY, in record and
// event order.
std::vector<std::string> pki_error_codes(const std::vector<delivery::DeliveryRecord>& deliveries);

// "just now", "{} min ago", "{} h ago" or "{} days ago" for an age in milliseconds.
std::string heard_age_text(std::int64_t age_ms);

std::vector<Finding> node_diagnosis(const NodeFacts& facts);

}  // namespace vantrel::diagnostics
