// The delivery tally by node: how the direct messages of the last days fared, node by node.
#pragma once

#include <cstdint>

#include "json/json_text.h"
#include "store/store.h"
#include "util/result.h"

namespace vantrel::delivery {

// One row per node that got direct messages in the `days` (1 to 90) before `now`, newest
// first: {"node", "tally", "lastSent", "days", "hopsAway", "snr", "oneWay"}; the answer of the
// `delivery_history` command.
Result<JsonText> tally_by_node(store::Store& store, std::int64_t now, std::uint32_t days);

}  // namespace vantrel::delivery
