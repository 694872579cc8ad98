// Building the diagnostic document of the connected radio about one other node (its settings,
// channels, what it knows of the node, the traffic with it over a window of days, the spans
// the program listened, its radio checks) and saving it as a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "diagnostics/diag_file.h"
#include "diagnostics/node_facts.h"
#include "radio/radio.h"
#include "radio/radio_info.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "store/store.h"
#include "util/result.h"
#include "util/time_units.h"
#include "zozi/zozi.h"

namespace vantrel::diagnostics {

inline constexpr std::int64_t kSentLimit = 1'000;
// Window days: 0 gives 1, above 30 gives 30.
std::uint32_t window_days(std::uint32_t days);

struct SentOutcome {
    std::string outcome;  // confirmed, unconfirmed, failed, repeated, waiting
    std::optional<std::string> code;

    friend bool operator==(const SentOutcome&, const SentOutcome&) = default;
};
// The latest failure event (sendFailed, refused, error) decides "failed" unless the packet was
// also confirmed, and gives the code; without one: confirmed, unconfirmed, repeated, waiting.
SentOutcome sent_outcome(const delivery::DeliveryRecord& record);

// "none", "default N" for a one-byte key, else the first 4 bytes of its SHA-256 in hex.
std::string channel_key_id(std::span<const std::uint8_t> key);

// The parts that come from the radio's picture and from the node facts.
RadioPart radio_part(const radio::RadioInfo& picture);
std::vector<ChannelPart> channel_parts(const radio::RadioInfo& picture);
AboutPart about_part(const NodeFacts& facts, std::uint32_t node);

// The document about `node`; reads the session and the store, writes nothing.
runtime::Task<Result<File>> build_diag_file(std::shared_ptr<radio::Session> session,
                                            std::shared_ptr<store::Store> store, std::uint32_t node,
                                            std::uint32_t days,
                                            std::shared_ptr<runtime::Clock> clock);

// "No radio connected", then the history-not-open text, then the build's failure, then the
// file's; the file at `path` is replaced whole.
runtime::Task<Status> diag_export(std::shared_ptr<zozi::Zozi> zozi,
                                  std::shared_ptr<radio::Radio> radio, std::uint32_t node,
                                  std::uint32_t days, std::string path);

}  // namespace vantrel::diagnostics
