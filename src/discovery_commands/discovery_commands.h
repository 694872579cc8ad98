// The interface commands on the device list (list_devices, reprobe_device, mount_drive) and the
// Discovery managed state with its loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "discovery/discovery.h"
#include "platform/drive_mount.h"

namespace vantrel::discovery {

// Where the loop finds devices. Registered before the setup step runs, it replaces this
// machine's ports and drives (the development host shows made-up devices this way).
struct DeviceSources {
    std::function<std::vector<PortEntry>()> list_ports;  // blocking
    std::function<std::vector<Uf2Drive>()> scan_drives;  // blocking
};

// list_devices and reprobe_device on "d"; mount_drive on "d" and the DriveMounter.
void register_discovery_commands(app::CommandTable& table);

// Builds the Discovery, starts its loop on app.executor with "devices" events to the shell, and
// registers it; registers the UDisks2 mounter unless a mounter is registered already.
std::shared_ptr<Discovery> manage_discovery_state(app::App& app);

// The block device when a UF2 drive entry of `devices` names exactly this one; the refusal text
// otherwise.
Result<std::string> listed_uf2_block_device(const std::vector<DeviceEntry>& devices,
                                            const std::string& block_device);

// Mounts a listed UF2 drive's block device off the runtime's threads; the mount folder.
runtime::Task<Result<std::string>> mount_drive(std::shared_ptr<Discovery> d,
                                               std::shared_ptr<platform::DriveMounter> mounter,
                                               std::string block_device);

}  // namespace vantrel::discovery
