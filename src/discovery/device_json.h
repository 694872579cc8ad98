// The device list as the page sees it: the JSON text with its fixed member order, the
// "devices" event and the two commands on the list.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/discovery.h"
#include "util/result.h"

namespace vantrel::discovery {

// Compact; every member present, absent values as null, members in the page's order.
std::string devices_to_json(const std::vector<DeviceEntry>& devices);
// The same as a value tree (whose objects order their keys by bytes).
nlohmann::json devices_to_value(const std::vector<DeviceEntry>& devices);

// Emits "devices" with the list; a sink that throws is ignored.
void emit_devices_event(const EventSink& emit, const std::vector<DeviceEntry>& devices);

// The list_devices command: the current list.
Result<nlohmann::json> list_devices(const Discovery& d);
// The reprobe_device command, argument "key" (a string): forgets that key's stored result so
// the next pass probes it again. Null; an unknown key changes nothing.
Result<nlohmann::json> reprobe_device(Discovery& d, const nlohmann::json& args);

}  // namespace vantrel::discovery
