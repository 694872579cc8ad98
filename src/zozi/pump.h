// The per-connection event pump: what the radio reports becomes the radio's history (listening
// rows, nodes, packets, delivery events) and "zozi" events.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// Runs until the queue is closed and empty, one message after the other.
runtime::Task<void> radio_event_pump(radio::PumpQueue::Receiver queue, std::shared_ptr<Zozi> zozi,
                                     std::shared_ptr<radio::Session> session);

// One message of the pump; `own` is looked up only where a step needs it.
runtime::Task<void> pump_message(Zozi& zozi, std::shared_ptr<Zozi> shared,
                                 std::shared_ptr<radio::Session> session, proto::FromRadio message);

// The range-test sequence number of a text "seq N".
std::optional<std::uint32_t> range_test_seq(std::string_view payload);

}  // namespace vantrel::zozi
