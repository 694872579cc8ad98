// The computer diagnostics: can this computer see the radios plugged into it and reach them
// over Bluetooth? USB radios without a serial port, serial ports this user may not open,
// ModemManager, nothing plugged in, and the Bluetooth adapter.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ble/ble_link.h"
#include "diagnostics/findings.h"
#include "discovery/usb_table.h"
#include "platform/port_access.h"
#include "platform/usb_ports.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vantrel::diagnostics {

// Where the diagnostics look. The listings and checks block; they run on the blocking pool.
struct ComputerEnv {
    std::function<std::vector<discovery::PortEntry>()> list_adapters;
    std::function<std::vector<platform::UsbDeviceListing>()> list_usb_devices;
    std::function<platform::PortAccess(const std::string& port)> port_access;
    std::function<bool()> modem_manager_running;
    // The first Bluetooth adapter: success, or the failure's text.
    std::function<runtime::Task<Status>()> bluetooth;
};

// This machine's sysfs, /dev and /proc under the given roots, and Bluetooth through `ble`.
ComputerEnv sysfs_computer_env(platform::SysfsRoots roots, std::filesystem::path proc,
                               std::shared_ptr<ble::BleEnv> ble);
// The real one: /sys, /dev, /proc and BlueZ.
ComputerEnv system_computer_env();

// The adapter table on the blocking pool; the flashing reuses the pair.
runtime::JoinHandle<std::vector<discovery::PortEntry>> spawn_usb_adapter_scan(
    runtime::Executor executor, std::function<std::vector<discovery::PortEntry>()> list = [] {
        return discovery::usb_adapter_table();
    });
runtime::Task<Result<std::vector<discovery::PortEntry>>> await_usb_adapter_scan(
    runtime::JoinHandle<std::vector<discovery::PortEntry>> handle);

// The findings from what was found, in reply order.
struct ComputerFacts {
    std::vector<discovery::PortEntry> adapters;
    std::vector<platform::UsbDeviceListing> devices;
    // (port, access) of the radio ports this user may not open.
    std::vector<std::pair<std::string, platform::PortAccess>> denied_ports;
    bool modem_manager = false;
    Status bluetooth;
};
std::vector<Finding> computer_findings(const ComputerFacts& facts);

// Gathers the facts one wait after the other and answers the findings.
runtime::Task<std::vector<Finding>> diagnostics_run(std::shared_ptr<const ComputerEnv> env,
                                                    runtime::Executor executor);

// No remedy is known: always "Unknown fix {id}".
Status diagnostics_fix(const std::string& id);

}  // namespace vantrel::diagnostics
