// Mounting a removable drive's file system for the user, as the file manager would do it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace vantrel::platform {

class DriveMounter {
  public:
    virtual ~DriveMounter() = default;
    // Mounts the file system on `block_device` (such as /dev/sdb1) and gives the folder it is
    // mounted on; one that is mounted already gives its folder. Blocking.
    virtual Result<std::string> mount(const std::string& block_device) = 0;
};

// The system's disk service (UDisks2) on the system bus, or on the bus at `bus_address`.
std::shared_ptr<DriveMounter> udisks_mounter(std::optional<std::string> bus_address = {});

inline constexpr const char* kNoDiskServiceText =
    "Drives can't be mounted: the system's disk service (UDisks2) isn't running.";

}  // namespace vantrel::platform
