// The protobuf JSON forms of the records the program shows or stores (radio traffic, nodes,
// telemetry, waypoints, settings, channels) and the enumeration names for callers that build
// their own objects, on the generic writers of json_write.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "json/json_values.h"
#include "proto/json_write.h"
#include "proto/records.h"
#include "util/result.h"

namespace vantrel::proto {

// --- radio traffic ---

// One received item as a value tree: "id" when not 0 and the chosen member under its JSON name
// ("packet", "myInfo", "nodeInfo", ...), written by the generic record walker.
Result<Json> from_radio_to_json(const FromRadio& item);

// --- nodes ---

Result<Json> node_info_to_json(const NodeInfo& node);
Result<Json> user_to_json(const User& user);

// --- telemetry, waypoints, own node, metadata ---

Json telemetry_to_json(const Telemetry& telemetry);
void telemetry_to_json_text(const Telemetry& telemetry, std::string& out);
Json waypoint_to_json(const Waypoint& waypoint);
// Absent records give the text null.
Result<std::string> my_node_info_to_json_text(const std::optional<MyNodeInfo>& info);
Status device_metadata_to_json_text(const std::optional<DeviceMetadata>& metadata,
                                    std::string& out);
Result<std::string> device_metadata_to_pretty_json(const std::optional<DeviceMetadata>& metadata);

// --- settings ---

Result<Json> config_to_json(const Config& config);
Result<Json> local_config_to_json(const LocalConfig& config,
                                  UnknownEnums unknown = UnknownEnums::number);
Result<Json> lora_config_to_json(const Config_LoRaConfig& lora,
                                 UnknownEnums unknown = UnknownEnums::number);
Result<Json> module_config_to_json(const ModuleConfig& config);
Result<Json> local_module_config_to_json(const LocalModuleConfig& config,
                                         UnknownEnums unknown = UnknownEnums::number);

// One section as compact text, and lists of sections as one array.
Status config_to_json_text(const Config& config, JsonWriter& w);
Status module_config_to_json_text(const ModuleConfig& config, JsonWriter& w);
Status configs_to_json_text(std::span<const Config> configs, std::string& out);
Status module_configs_to_json_text(std::span<const ModuleConfig> configs, std::string& out);

// --- channels ---

Result<Json> channel_to_json(const Channel& channel);
Json channel_settings_to_json(const ChannelSettings& settings);
void channel_settings_to_json_text(const ChannelSettings& settings, JsonWriter& w);

}  // namespace vantrel::proto
