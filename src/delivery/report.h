// The delivery report: a delivery record in plain language, for the person who sent it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery.h"
#include "json/json_fwd.h"
#include "store/store.h"

namespace vantrel::delivery {

struct VerdictStep {
    std::string label;
    std::string action;  // "resend", "testConnection", "nodeChecks", "radioCheck", ...

    friend bool operator==(const VerdictStep&, const VerdictStep&) = default;
};

struct DeliveryVerdict {
    std::string outcome;  // "confirmed", "failed", "unconfirmed", "repeated" or "waiting"
    std::string title;
    std::string detail;
    std::vector<std::string> causes;
    std::vector<VerdictStep> steps;

    friend bool operator==(const DeliveryVerdict&, const DeliveryVerdict&) = default;
};

// What the explanation reads besides the record: node names from the open store (none: ids)
// and the own radio's number (0 when unknown).
struct ExplainContext {
    store::Store* store = nullptr;
    std::uint32_t own = 0;
};

// The stored long name of the node, else its id text "!xxxxxxxx".
std::string node_display_name(const ExplainContext& context, std::uint32_t num);

// Never fails; reads node rows through the context only.
DeliveryVerdict explain_delivery(const DeliveryRecord& record, const ExplainContext& context);

bool is_final_event(DeliveryKind kind);

// {"outcome","title","detail","causes":[..],"steps":[{"label","action"}]}, written where a
// value is due.
void write_delivery_verdict(json::JsonWriter& w, const DeliveryVerdict& verdict);
// {"delivery": the record, "verdict": its explanation}: the "delivery" event and the answer to
// the delivery command.
JsonText delivery_report_text(const DeliveryRecord& record, const DeliveryVerdict& verdict);

}  // namespace vantrel::delivery
