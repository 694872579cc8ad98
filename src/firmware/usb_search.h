// Finding a radio's USB serial port again after it restarted, possibly under another name: by
// its USB serial number, else by the USB socket it is plugged into, else by its old name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/usb_table.h"
#include "firmware/uf2_drive.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::firmware {

// Lists the USB serial adapters now (blocking).
using AdapterLister = std::function<std::vector<discovery::PortEntry>()>;
// Whether an adapter may be the radio at all.
using AdapterTest = std::function<bool(const discovery::PortEntry&)>;

struct AdapterSearch {
    std::shared_ptr<runtime::Clock> clock;
    BlockingRunner run_blocking;
    AdapterLister list_adapters;
    runtime::Duration pause = 400ms;  // between two listings
};

// Among the adapters that pass `accept`, in order: the first with old_usb's serial number
// (when it has a non-empty one); else the first with old_usb's location (when it has one);
// else the first named old_port.
std::optional<discovery::PortEntry> match_usb_adapter(
    const std::vector<discovery::PortEntry>& adapters, const std::string& old_port,
    const std::optional<platform::UsbDetails>& old_usb, const AdapterTest& accept);

// Lists until a match turns up or `limit` passes; a failed listing counts as an empty one.
runtime::Task<std::optional<discovery::PortEntry>> find_usb_port(
    const AdapterSearch& search, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb, AdapterTest accept);

}  // namespace vantrel::firmware
