// The Discovery as a managed state, with its loop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/app.h"
#include "discovery/discovery.h"

namespace vantrel::setup {

// Where the loop finds devices. Registered before the setup step runs, it replaces this
// machine's ports and drives (the development host shows made-up devices this way).
struct DeviceSources {
    std::function<std::vector<discovery::PortEntry>()> list_ports;  // blocking
    std::function<std::vector<discovery::Uf2Drive>()> scan_drives;  // blocking
};

// Builds the Discovery, starts its loop on app.executor with "devices" events to the shell, and
// registers it; registers the UDisks2 mounter unless a mounter is registered already.
std::shared_ptr<discovery::Discovery> manage_discovery_state(app::App& app);

}  // namespace vantrel::setup
