// Mounted volumes: the removable-drive file systems (FAT and exFAT) mounted from block devices,
// each with its mount path and the device it was mounted from.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantrel::platform {

struct MountedVolume {
    std::string mount_path;   // bytes as the kernel gives them, escapes decoded
    std::string volume_name;  // the source device, such as /dev/sdb1

    friend bool operator==(const MountedVolume&, const MountedVolume&) = default;
};

// The vfat, msdos and exfat mounts of /dev block devices in a mountinfo table, in table order.
// Malformed lines are skipped.
std::vector<MountedVolume> parse_mountinfo(std::string_view text);

// Reads the table (at most a few MiB) and parses it.
Result<std::vector<MountedVolume>> list_mounted_volumes(
    const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// Undoes the kernel's octal escapes (\040 for a space, \011, \012, \134); other backslashes
// stay as they are.
std::string decode_mount_escapes(std::string_view field);

}  // namespace vantrel::platform
