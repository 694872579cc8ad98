// The rebroadcast watcher: the radio's "rebroadcasting for us" log lines turned into
// "relayHeard" delivery events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/broadcast.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"
#include "store/store.h"

namespace vantrel::delivery {

// Where a heard rebroadcast is recorded: the open radio store (null: none) of the radio
// `own`, the sink told of the new event, and the time of the line.
struct RebroadcastTarget {
    std::shared_ptr<store::Store> store;
    std::optional<std::uint32_t> own;
    EventSink sink;
    std::int64_t now_ms = 0;
};

// Handles one log line: a "relayHeard" event when it reports a neighbour rebroadcasting one of
// our packets.
void note_rebroadcast(const RebroadcastTarget& target, std::string_view line);

// Reads the session's log lines until the broadcast closes or `find_target` answers nothing
// (the mesh state is gone).
runtime::Task<void> watch_rebroadcasts(
    runtime::Broadcast<std::string>::Receiver lines,
    std::function<std::optional<RebroadcastTarget>()> find_target);

// The text after the first `key` in `line`, up to a space, ')' or the end; nothing when the
// key isn't there.
std::optional<std::string_view> log_field_value(std::string_view line, std::string_view key);

}  // namespace vantrel::delivery
