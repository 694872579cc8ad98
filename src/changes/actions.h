// Sending a device action (reboot, shutdown, the resets, set time, firmware-update mode) to
// the connected radio or to a remote node through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "changes/device_action.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::changes {

// The one admin message of `action`; setTime carries `unix_ms` as whole seconds (0 before
// 1970, the top of the 32-bit range after it is passed).
proto::AdminMessage device_action_message(DeviceAction action, std::int64_t unix_ms);

// The device_action command: the destination rule, then the message without waiting for a
// reply (a remote node's acknowledgement is awaited).
runtime::Task<Status> run_device_action(std::shared_ptr<radio::Radio> radio,
                                        std::optional<std::uint32_t> dest, DeviceAction action);

}  // namespace vantrel::changes
