// The one way the session and the commands hand an encoded ToRadio message to the link.
#pragma once

#include <cstddef>
#include <functional>

#include "link/link_item.h"
#include "util/result.h"

namespace vantrel::proto {
struct ZoziPacket;
}

namespace vantrel::link {

// Told of every mesh packet on its way to the radio (the session reports it as "sent").
using SentPacketCallback = std::function<void(const proto::ZoziPacket&)>;

// The largest ToRadio a radio takes; it drops a longer one without a word.
inline constexpr std::size_t kMaxToRadioBytes = 512;

// "The owner settings are too long to send (688 bytes; a radio takes at most 512)": names what
// the encoded ToRadio `message` carries.
Error too_long_to_send_error(const Bytes& message);

// Refuses a message longer than a radio takes and, while the link's writer is open, reports a
// carried mesh packet to `on_sent` and then queues the bytes unchanged; bytes that are no
// ToRadio are queued all the same. Never waits for the write. Fails with "The connection to
// the radio closed" once the writer has ended, without reporting anything.
Status queue_to_radio(const WriterQueue::Sender& writer, const SentPacketCallback& on_sent,
                      Bytes message);

}  // namespace vantrel::link
