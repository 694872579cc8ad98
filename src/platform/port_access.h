// Whether this user may open a serial port, and the group that owns its device file (the group
// to join when the answer is no). Also: whether a program of a given name runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

struct PortAccess {
    bool allowed = true;               // readable and writable by this process
    std::optional<std::string> group;  // the device file's group name (or number)
};

// A port whose device file is missing counts as allowed: there is nothing to open yet.
PortAccess serial_port_access(const std::filesystem::path& device);

// Whether a process whose command name is `name` runs, looked up under `proc` (normally /proc).
bool process_running(const std::filesystem::path& proc, std::string_view name);

}  // namespace vantrel::platform
