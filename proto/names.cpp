/*
 * Looks received numbers up in the generated enumeration tables, so that an unlisted one yields
 * nothing, an empty name or a label with the number in it. It also gives the closed-link error
 * text and encodes the history request.
 */
#include "proto/names.h"

namespace vantrel::proto {

std::optional<PortNum> port_num_from_i32(std::int32_t number) {
    // Checked before the cast, so callers never hold a PortNum that the tables don't list.
    if (!enum_info_of<PortNum>().known(number)) return std::nullopt;
    return static_cast<PortNum>(number);
}

std::string_view port_num_name(PortNum port) {
    return enum_info_of<PortNum>()
        .name_of(static_cast<std::int32_t>(port))
        .value_or(std::string_view{});
}

bool hw_model_known(std::int32_t number) {
    return enum_info_of<HardwareModel>().known(number);
}

std::optional<std::string_view> hw_model_name(std::int32_t number) {
    return enum_info_of<HardwareModel>().name_of(number);
}

std::optional<std::string_view> routing_error_name(std::int32_t error_reason) {
    return enum_info_of<Routing::Error>().name_of(error_reason);
}

std::string routing_error_label(std::int32_t error_reason) {
    if (auto name = routing_error_name(error_reason)) return std::string(*name);
    return "UNKNOWN_ERROR_" + std::to_string(error_reason);
}

std::string connection_closed_error(Bytes frame) {
    // clear() alone keeps the capacity, so shrink_to_fit() follows to ask for the memory back.
    Bytes released = std::move(frame);
    released.clear();
    released.shrink_to_fit();
    return std::string(kConnectionClosedText);
}

Bytes encode_store_forward_history_request(std::uint32_t window_minutes) {
    StoreAndForward request;
    request.rr = static_cast<std::int32_t>(StoreAndForward::RequestResponse::CLIENT_HISTORY);
    // emplace chooses the history member and returns it, so `window` is set on a default-valued
    // record.
    request.variant.emplace<StoreAndForward::history>().window = window_minutes;
    return encode_store_and_forward(request);
}

}  // namespace vantrel::proto
