// The dev host's made-up Bluetooth radio, for --fake-devices.
#pragma once

namespace vantrel::devhost {

// From now on the Bluetooth scan finds one Meshtastic peripheral, "Meshtastic_4e5f" at
// 0A:1B:2C:3D:4E:5F, whose connection is refused; call before anything scans.
void use_fake_bluetooth();

}  // namespace vantrel::devhost
