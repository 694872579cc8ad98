// A change set as the admin messages that carry it to a radio: every field change merged into
// the current value of its section or owner record, so each section, the owner and each
// channel slot travel as one whole message.
#pragma once

#include <vector>

#include "changes/change.h"
#include "changes/destination.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::changes {

// The payloads in sending order: the owner, the channels by slot, the configuration sections
// and then the module sections by name, then canned messages, ringtone and fixed-position
// changes in change order. Each message carries only its payload (no passkey). Fails with
// "Owner: ...", "Channel: ..." or "{section}: ..." when a record does not read back; then
// nothing is given.
Result<std::vector<proto::AdminMessage>> changes_to_admin_messages(const ChangeSet& changes,
                                                                   const RadioSettings& current);

// An admin message carrying only the payload variant `Variant`.
template <std::size_t Variant, class T>
proto::AdminMessage admin_payload(T value) {
    proto::AdminMessage m;
    m.payload_variant.template emplace<Variant>(std::move(value));
    return m;
}

// The `index` member of a channel change's object; 0 when it is missing or no 64-bit integer.
std::int64_t channel_change_index(const Json& channel);

// Degrees to the radio's 1e-7 degree units: rounded half away from zero, saturated to 32 bits,
// 0 for a result that is not a number.
std::int32_t degrees_to_e7(double degrees);

}  // namespace vantrel::changes
