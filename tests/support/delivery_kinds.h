// Delivery events named by their kind's text in test tables, read as the events column reads a
// kind: a text no kind has gives an unknown kind that keeps the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/delivery.h"

namespace vantrel::testing {

inline delivery::DeliveryEvent delivery_event(std::int64_t t, std::string_view kind) {
    delivery::DeliveryEvent e{.t = t};
    if (const auto known = delivery::delivery_kind_from_text(kind)) {
        e.kind = *known;
    } else {
        e.kind = delivery::DeliveryKind::unknown;
        e.unknown_kind = std::string(kind);
    }
    return e;
}

}  // namespace vantrel::testing
