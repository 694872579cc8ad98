/*
 * Sends hand-made packets and ready frames through the connected session. For a packet, the checks
 * run first and yield the decoded payload, so bad input fails before a session is looked up; then
 * the hop limit is settled, a new id taken, and the packet built and sent, with a wait for the
 * acknowledgement if asked. A frame takes a shorter path: it is encoded and queued without those
 * checks. Both paths get their session from connected_session and stop with its error when that
 * fails.
 */
#include "radio/raw_packet.h"

#include <chrono>

#include <fmt/format.h>

#include "proto/json_read.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "radio/radio.h"
#include "radio/requests.h"
#include "radio/session.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::radio {

namespace {

constexpr char kAdminText[] =
    "Admin packets can't be sent from here. Use Radio settings or the command line "
    "(meshtastic --set \xE2\x80\xA6).";
constexpr char kOddHexText[] = "Hex needs two digits per byte";
constexpr char kBadHexText[] = "That isn't valid hex";
constexpr char kBadBase64Text[] = "That isn't valid base64";
constexpr char kUnknownEncodingText[] = "Unknown encoding";
constexpr auto kAckTimeout = std::chrono::seconds(60);

// Both letter cases map alike: 'b' and 'B' give 11. None marks a bad digit, which a plain 0
// couldn't do.
std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// The next two bytes of the cleaned text as one byte, the first digit the high half.
Result<std::uint8_t> next_hex_byte(std::string_view text, std::size_t at) {
    // No bounds check here: the caller must make sure that `at + 1` is inside the text, as
    // decode_hex does by refusing odd lengths.
    const auto high = hex_digit(text[at]);
    const auto low = hex_digit(text[at + 1]);
    if (!high || !low) return fail(kBadHexText);
    // For "4F" this is 4 * 16 + 15 = 79; the shift binds tighter than the or.
    return static_cast<std::uint8_t>(*high << 4 | *low);
}

// "0x4F:a0" loses its colon, then its prefix, and gives the bytes 79 and 160. An empty payload, or
// "0x" alone, gives zero bytes and no error.
Result<proto::Bytes> decode_hex(std::string_view payload) {
    // White space and colons may group the digits anywhere.
    std::string cleaned;
    cleaned.reserve(payload.size());
    for (std::size_t pos = 0; pos < payload.size();) {
        std::size_t len = 1;
        // Goes by code points, so white space of several bytes is dropped as a whole. Bytes that
        // don't decode are kept, so that they are refused below instead of vanishing.
        const auto cp = utf8::decode_at(payload, pos, len);
        if (!(cp && (*cp == ':' || is_unicode_space(*cp))))
            cleaned.append(payload.substr(pos, len));
        pos += len;
    }
    std::string_view digits = cleaned;
    // Comes after the cleaning, so "0 x4F" works too. Only a small x counts: in "0X4F" the X fails
    // as a digit.
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    // Tested before the digits themselves, so "xyz" is reported as an odd count and not as bad
    // hex.
    if (digits.size() % 2 != 0) return fail(kOddHexText);
    proto::Bytes out;
    out.reserve(digits.size() / 2);
    for (std::size_t at = 0; at < digits.size(); at += 2)
        out.push_back(VANTREL_TRY_VALUE(next_hex_byte(digits, at)));
    return out;
}

}  // namespace

Result<proto::Bytes> decode_raw_payload(std::string_view encoding, std::string_view payload) {
    if (encoding == "hex") return decode_hex(payload);
    if (encoding == "base64") {
        // Only white space at the ends is trimmed here; what stands inside is left to
        // base64_decode.
        auto bytes = base64_decode(trim(payload));
        if (!bytes) return fail(kBadBase64Text);
        return proto::Bytes(bytes->begin(), bytes->end());
    }
    if (encoding == "text") return proto::Bytes(payload.begin(), payload.end());
    return fail(kUnknownEncodingText);
}

Result<proto::Bytes> check_raw_packet(const RawPacket& packet) {
    // The admin port lies within the valid range, so the range check below wouldn't stop it.
    if (packet.port == proto::port_number(proto::PortNum::ADMIN_APP)) return fail(kAdminText);
    constexpr std::int32_t kHighestPort = proto::port_number(proto::PortNum::MAX);
    if (packet.port < 0 || packet.port > kHighestPort)
        return fail(fmt::format("There is no port {}; ports are numbered 0 to {}", packet.port,
                                kHighestPort));
    VANTREL_TRY(one_node_or_everyone(packet.to));
    // An absent limit passes; send_raw_packet then asks the session for one.
    if (packet.hop_limit && *packet.hop_limit > kRawHopLimitCap)
        return fail(fmt::format("A packet can go 0 to {} hops, not {}", kRawHopLimitCap,
                                *packet.hop_limit));
    auto payload = VANTREL_TRY_VALUE(decode_raw_payload(packet.encoding, packet.payload));
    // Counts decoded bytes, not typed characters: 466 hex digits make 233 bytes and pass, 468 make
    // 234 and fail.
    if (payload.size() > kRawPayloadLimit)
        return fail(fmt::format("Too long: {} bytes (at most {} fit in a packet)", payload.size(),
                                kRawPayloadLimit));
    return payload;
}

proto::ZoziPacket raw_zozi_packet(const RawPacket& raw, proto::Bytes payload, std::uint32_t id,
                                  std::uint32_t hop_limit) {
    // request_packet is given neither the id nor the wish for an acknowledgement, so both are set
    // on its result.
    proto::ZoziPacket packet = request_packet(raw.to, raw.channel, hop_limit, raw.port,
                                              std::move(payload), raw.want_response);
    packet.id = id;
    packet.want_ack = raw.want_ack;
    return packet;
}

runtime::Task<Result<std::uint32_t>> send_raw_packet(std::shared_ptr<Radio> radio, RawPacket raw) {
    VANTREL_CO_TRY_ASSIGN(payload, check_raw_packet(raw));
    // `radio` is given away here; the rest works through `session` alone.
    auto connected = connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    std::uint32_t hop_limit = 0;
    // Tests for presence, not value: a given 0 stays 0 and isn't replaced by the radio's own
    // limit.
    if (raw.hop_limit) {
        hop_limit = *raw.hop_limit;  // within the cap: checked above
    } else {
        auto asking = session_hop_limit(session);
        hop_limit = co_await std::move(asking);
    }
    const std::uint32_t id = new_request_id();
    proto::ZoziPacket packet = raw_zozi_packet(raw, std::move(payload), id, hop_limit);
    auto sending = raw.want_ack ? send_and_wait_ack(session, std::move(packet), kAckTimeout)
                                : send_packet(session, std::move(packet));
    Status sent = co_await std::move(sending);
    // The id is returned only on success; a failed send or wait gives the caller the error
    // instead.
    VANTREL_CO_TRY(sent);
    co_return id;
}

Result<proto::ToRadio> to_radio_from_json(const Json& value, std::string* failed_field) {
    // The field tables already answer to exactly the recognised keys (the JSON names, plus the
    // schema name "want_config_id"), skip unknown keys and refuse a second oneof member.
    return proto::read_json_as<proto::ToRadio>(value, proto::ReadTexts::Messages, failed_field);
}

runtime::Task<Status> send_to_radio_frame(std::shared_ptr<Radio> radio, proto::ToRadio message) {
    proto::Bytes bytes = proto::to_radio_encode(message);
    auto connected = connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    // Success means that the session took the bytes; nothing here waits for the radio to answer.
    co_return session_queue_to_radio(*session, std::move(bytes));
}

}  // namespace vantrel::radio
