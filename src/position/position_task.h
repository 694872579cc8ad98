// The radio position task: while the radio source is on, asks the connected radio where it is
// about once a minute (and after every change of the radio connection), turning the answer
// into the radio fix or into one sentence saying why there is none.
#pragma once

#include <memory>
#include <optional>

#include "position/position.h"
#include "radio/radio.h"
#include "runtime/task.h"

namespace vantrel::position {

// The channel a position request goes on: the highest position precision among the enabled
// channels with settings and module settings (on a tie the later one); none when every
// channel has position sharing off.
std::optional<std::uint32_t> position_channel(const radio::RadioInfo& info);

// Runs until aborted or until the state is gone; never keeps the state alive across a wait.
runtime::Task<void> position_task(std::weak_ptr<PositionState> state,
                                  std::optional<radio::SessionWatch::Receiver> radio_state);

}  // namespace vantrel::position
