// The interface commands of the firmware catalogue: firmware_releases, release_targets and
// hardware_list, on the Firmware state under "firmware".
#pragma once

#include "app/dispatcher.h"

namespace vantrel::firmware {

void register_firmware_commands(app::CommandTable& table);

}  // namespace vantrel::firmware
