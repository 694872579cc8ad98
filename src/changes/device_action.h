// The one-shot operations a radio can be told to do, named in JSON by their names.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::changes {

enum class DeviceAction : std::uint8_t {
    reboot,
    shutdown,
    factoryResetConfig,
    factoryResetDevice,
    resetNodeDb,
    setTime,
    enterDfu,
};

// A name ("reboot"), or an object whose only key is the name and whose value is null. Names
// are exact; any other fails with "unknown variant `x`, expected one of `reboot`, ...".
Result<DeviceAction> device_action_from_json(const Json& value);

// The option of the Meshtastic command-line client that does the action ("--reboot").
std::string_view device_action_option(DeviceAction action);

}  // namespace vantrel::changes
