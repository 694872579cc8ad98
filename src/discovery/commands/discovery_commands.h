// The interface commands on the device list: list_devices, reprobe_device and mount_drive.
#pragma once

#include "app/dispatcher.h"

namespace vantrel::discovery {

// list_devices and reprobe_device on "d"; mount_drive on "d" and the DriveMounter.
void register_discovery_commands(app::CommandTable& table);

}  // namespace vantrel::discovery
