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

// What an admin request waits for before it is done. A remote node's acknowledgement is always
// waited for.
enum class AdminWait {
    nothing,          // queued for the link; a stop right after can still drop it
    acknowledgement,  // the own radio too acknowledged it
    reply,            // the reply, which is the result
};

// Sends `message` (its passkey is filled in here) to `destination`, the own radio when none,
// and waits for what `wait` says. The result is the reply when one is waited for, else nothing.
runtime::Task<Result<std::optional<proto::AdminMessage>>> admin_request(
    std::shared_ptr<Session> session, std::optional<std::uint32_t> destination,
    proto::AdminMessage message, AdminWait wait);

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

// One admin message to the connected radio, no reply wanted; done once `wait` is met.
runtime::Task<Status> radio_admin_request(std::shared_ptr<Radio> radio, proto::AdminMessage message,
                                          AdminWait wait);

}  // namespace vantrel::radio
