// Sending one text into the mesh and following what became of it: the send with its checks and
// the follow-up that closes a direct message nobody confirmed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/codec.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"
#include "store/records.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

inline constexpr std::size_t kMaxTextBytes = 200;

struct SendRequest {
    std::string text;                         // trimmed before use
    std::optional<runtime::Duration> wait{};  // wait this long for the acknowledgement
    std::uint32_t to = proto::kBroadcastNode;
    std::uint32_t channel = 0;
    std::uint32_t reply_id = 0;
    std::int32_t port = proto::port_number(proto::PortNum::TEXT_MESSAGE_APP);
    bool emoji = false;
    // Called once the packet is handed to the radio, before any acknowledgement wait.
    std::function<void()> on_handed{};
};

// Why a text can't be sent, looking at the text alone: "Nothing to send" when it is empty after
// trimming, "Too long: {} of {} bytes" past kMaxTextBytes.
Status text_message_fault(std::string_view text);

// The outgoing message as stored (or as built when no store is open), once the packet was
// handed to the radio (and acknowledged, when a wait was given).
runtime::Task<Result<store::StoredMessage>> send_text_message(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, SendRequest request,
    radio::RandomSource random = radio::random_u32);

// Resolves the conversation key and sends the text there (text port, no acknowledgement wait).
runtime::Task<Result<store::StoredMessage>> send_to_conversation(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, std::string key,
    std::string text, std::uint32_t reply_id, bool emoji);

// One packet on `port` that asks for an acknowledgement, with a new random odd id and the
// radio's hop limit as both hop limit and hop start; done once it is on the link writer's
// queue. Nothing is stored or announced.
runtime::Task<Status> send_app_packet(proto::Bytes payload, std::int32_t port, std::uint32_t to,
                                      std::uint32_t channel,
                                      std::shared_ptr<radio::Session> session);

// The follow-up's wait for a packet sent with `hop_limit`.
runtime::Duration followup_delay(const ZoziTiming& timing, std::uint32_t hop_limit);

// Sleeps followup_delay, then adds "noConfirmation" unless the delivery already holds a final
// event (for a channel text, also a neighbour's repeat). A store closed by then is left alone:
// the connection's end closed its open deliveries (`close_listening`).
runtime::Task<void> delivery_followup(std::weak_ptr<store::Store> store, EventSink sink,
                                      std::shared_ptr<runtime::Clock> clock, ZoziTiming timing,
                                      std::uint32_t hop_limit, std::uint32_t packet_id,
                                      std::uint32_t own);

}  // namespace vantrel::zozi
