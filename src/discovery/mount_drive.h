// Mounting a UF2 drive from the device list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/drive_mount.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::discovery {

// The block device when a UF2 drive entry of `devices` names exactly this one; the refusal text
// otherwise.
Result<std::string> listed_uf2_block_device(const std::vector<DeviceEntry>& devices,
                                            const std::string& block_device);

// Mounts a listed UF2 drive's block device off the runtime's threads; the mount folder.
runtime::Task<Result<std::string>> mount_drive(std::shared_ptr<Discovery> d,
                                               std::shared_ptr<platform::DriveMounter> mounter,
                                               std::string block_device);

}  // namespace vantrel::discovery
