// Value tests and names of the port numbers, board types and routing errors, and the named
// operations whose shape differs from the generated per-message ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/codec.h"
#include "proto/from_radio.h"

namespace vantrel::proto {

// --- port numbers ---
// The PortNum of a listed number; nothing for any other number.
std::optional<PortNum> port_num_from_i32(std::int32_t number);
std::string_view port_num_name(PortNum port);

// --- board types ---
bool hw_model_known(std::int32_t number);
// The schema name of a listed board type; nothing for an unlisted number.
std::optional<std::string_view> hw_model_name(std::int32_t number);

// --- routing errors ---
// Only NONE (0) is a successful delivery; every other number, listed or not, is a failure.
inline bool routing_error_is_success(std::int32_t error_reason) {
    return error_reason == 0;
}
// The schema name of a listed Routing.Error number ("NO_ROUTE" for 1); nothing otherwise.
std::optional<std::string_view> routing_error_name(std::int32_t error_reason);
// The name to show for a received error number: its schema name, or "UNKNOWN_ERROR_<n>" for a
// number that this schema revision does not list.
std::string routing_error_label(std::int32_t error_reason);

// --- frames to the radio ---
inline Bytes to_radio_encode(const ToRadio& message) {
    return encode_to_radio(message);
}
inline constexpr std::string_view kConnectionClosedText = "The connection to the radio closed";
// The error text for a frame that could not be sent because the link writer is gone; the frame
// is released.
std::string connection_closed_error(Bytes frame);

// --- store-and-forward ---
// A StoreAndForward with rr CLIENT_HISTORY and a history holding only `window_minutes`.
Bytes encode_store_forward_history_request(std::uint32_t window_minutes);

}  // namespace vantrel::proto
