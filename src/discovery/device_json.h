// The device list as the page sees it: the JSON text with its fixed member order, the
// "devices" event and the two commands on the list.
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "json/json_fwd.h"

namespace vantrel::discovery {

// Compact; every member present, absent values as null, members in the page's order.
std::string devices_to_json(const std::vector<DeviceEntry>& devices);

// Emits "devices" with the list as devices_to_json writes it; a sink that throws is ignored.
void emit_devices_event(const EventSink& emit, const std::vector<DeviceEntry>& devices);

// The list_devices command: the current list, as written by devices_to_json.
JsonText list_devices(const Discovery& d);

}  // namespace vantrel::discovery
