// Sending one hand-made mesh packet through the connected radio: any destination, channel and
// port (admin excepted), a payload written as hex, Base64 or text, checked in full before the
// radio is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

struct Radio;

inline constexpr std::size_t kRawPayloadLimit = 233;
inline constexpr std::uint32_t kRawHopLimitCap = 7;

struct RawPacket {
    std::uint32_t to = 0;
    std::uint32_t channel = 0;
    std::int32_t port = 0;
    std::string encoding;  // "hex", "base64" or "text"
    std::string payload;
    bool want_ack = false;
    bool want_response = false;
    std::optional<std::uint32_t> hop_limit;  // none: the radio's own
};

// The payload bytes, or "Hex needs two digits per byte", "That isn't valid hex", "That isn't
// valid base64" or "Unknown encoding".
Result<proto::Bytes> decode_raw_payload(std::string_view encoding, std::string_view payload);

// Every check that needs no radio: the admin port, a port beyond the schema's 0 to 511, a
// destination that is neither one node nor every node, a hop limit above 7, the payload and
// its size.
Result<proto::Bytes> check_raw_packet(const RawPacket& packet);

// The packet as it goes to the radio, under `id` with `hop_limit` (already checked).
proto::ZoziPacket raw_zozi_packet(const RawPacket& packet, proto::Bytes payload, std::uint32_t id,
                                  std::uint32_t hop_limit);

// Checks, sends through the connected session and, with "wantAck", waits up to 60 s for the
// acknowledgement; the id of the packet sent.
runtime::Task<Result<std::uint32_t>> send_raw_packet(std::shared_ptr<Radio> radio,
                                                     RawPacket packet);

// A ToRadio from JSON: an object whose recognised keys ("packet", "wantConfigId" or
// "want_config_id", "disconnect", "xmodemPacket", "mqttClientProxyMessage", "heartbeat") set
// its one variant; other keys are ignored, null sets nothing, and a second variant fails with
// "duplicate field `name`". `failed_field` as read_message_json gives it.
Result<proto::ToRadio> to_radio_from_json(const Json& value, std::string* failed_field = nullptr);

// Hands `message` to the connected session's queue as it stands (no rate limit, no waiter, no
// id filled in); "No radio connected" without one.
runtime::Task<Status> send_to_radio_frame(std::shared_ptr<Radio> radio, proto::ToRadio message);

}  // namespace vantrel::radio
