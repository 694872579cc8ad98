// Admin messages to the own radio or to a remote node: the one request that every settings
// change, device action and settings read goes through, with the remote node's session
// passkey fetched and kept for a while; and the reads of the canned messages and ringtone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/codec.h"
#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

inline constexpr std::int32_t kSessionKeyConfig = 8;
inline constexpr std::uint32_t kCannedMessageExcluded = 0x40;
inline constexpr std::uint32_t kExtNotificationExcluded = 0x04;

// Sends `message` (its passkey is filled in here) to `destination`, the own radio when none.
// With `want_reply` the result is the reply; without it nothing once the radio has the
// message (own radio) or the node acknowledged it (remote). With `confirmed` the own radio too
// is asked to acknowledge the message, and the result waits for that.
runtime::Task<Result<std::optional<proto::AdminMessage>>> admin_request(
    std::shared_ptr<Session> session, std::optional<std::uint32_t> destination,
    proto::AdminMessage message, bool want_reply, bool confirmed = false);

// The passkey of `node` if one arrived less than the freshness window ago.
std::optional<proto::Bytes> fresh_passkey(Session& session, std::uint32_t node);

// The length of the admin session passkeys radios hand out.
inline constexpr std::size_t kUsualPasskeyBytes = 8;

// Refuses, before anything goes out, an admin message whose frame would be longer than a radio
// takes (with a passkey of the usual length for a remote node), with the sentence of
// link::too_long_to_send_error.
Status admin_message_fits(proto::AdminMessage message, bool remote);

struct RadioExtras {
    std::optional<std::string> canned_messages;
    std::optional<std::string> ringtone;
    // Asked for and not read (no answer, an error, another answer); a text whose module the
    // firmware leaves out is not asked for.
    bool canned_messages_unread = false;
    bool ringtone_unread = false;
};
// The canned messages and the ringtone of `destination` (the own radio when none), each
// skipped when the connected radio's firmware leaves that module out. Never fails: what
// could not be read stays absent and is marked unread.
runtime::Task<RadioExtras> read_extras(std::shared_ptr<Session> session,
                                       std::optional<std::uint32_t> destination);

// One admin message to the connected radio, no reply wanted.
runtime::Task<Status> radio_admin_request(std::shared_ptr<Radio> radio,
                                          proto::AdminMessage message);

}  // namespace vantrel::radio
