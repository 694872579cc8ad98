// The named protocol JSON writers: thin entries over the record walker.
#include "proto/json_write_records.h"

#include <utility>

#include "proto/json_write.h"
#include "proto/names.h"
#include "proto/schema.h"

namespace vantrel::proto {
namespace {

// Puts the record's object under `key`; nothing on failure.
template <class T>
Status put_member(Json& object, const char* key, const T& record) {
    auto value = to_json(record);
    if (!value) return std::move(value).error();
    object[key] = std::move(*value);
    return {};
}

// A record that holds no enumeration cannot fail to be written.
template <class T>
Json infallible_to_json(const T& record) {
    auto value = to_json(record);
    return value ? std::move(*value) : Json::object();
}

template <class E>
void put_enum_name(Json& object, std::string_view key, std::int32_t number) {
    if (auto name = enum_info_of<E>().name_of(number))
        object[std::string(key)] = *name;
    else
        object[std::string(key)] = number;
}

template <class E>
Status write_enum_field(JsonWriter& w, std::string_view key, std::int32_t number) {
    if (const auto name = enum_info_of<E>().name_of(number))
        json::json_write_str_field(w, key, *name);
    else
        json::json_write_i32_field(w, key, number);
    return {};
}

// Appends text; on failure the buffer is as it was.
template <class Fn>
Status append_text(std::string& out, JsonStyle style, Fn&& fn) {
    json::BufferRollback rollback(out);
    JsonWriter w(out, style);
    Status st = fn(w);
    if (st) rollback.dismiss();
    return st;
}

}  // namespace

// --- radio traffic ---

Result<Json> from_radio_to_json(const FromRadio& item) {
    return to_json(item);
}

Status packet_member_to_json(Json& o, const ZoziPacket& r) {
    return put_member(o, "packet", r);
}
Status my_info_member_to_json(Json& o, const MyNodeInfo& r) {
    return put_member(o, "myInfo", r);
}
Status node_info_member_to_json(Json& o, const NodeInfo& r) {
    return put_member(o, "nodeInfo", r);
}
Status config_member_to_json(Json& o, const Config& r) {
    return put_member(o, "config", r);
}
Status log_record_member_to_json(Json& o, const LogRecord& r) {
    return put_member(o, "logRecord", r);
}
Status module_config_member_to_json(Json& o, const ModuleConfig& r) {
    return put_member(o, "moduleConfig", r);
}
Status channel_member_to_json(Json& o, const Channel& r) {
    return put_member(o, "channel", r);
}
Status queue_status_member_to_json(Json& o, const QueueStatus& r) {
    return put_member(o, "queueStatus", r);
}
Status xmodem_member_to_json(Json& o, const XModem& r) {
    return put_member(o, "xmodemPacket", r);
}
Status metadata_member_to_json(Json& o, const DeviceMetadata& r) {
    return put_member(o, "metadata", r);
}
Status mqtt_proxy_member_to_json(Json& o, const MqttClientProxyMessage& r) {
    return put_member(o, "mqttClientProxyMessage", r);
}
Status file_info_member_to_json(Json& o, const FileInfo& r) {
    return put_member(o, "fileInfo", r);
}
Status client_notification_member_to_json(Json& o, const ClientNotification& r) {
    return put_member(o, "clientNotification", r);
}
Status lock_status_member_to_json(Json& o, const LockdownStatus& r) {
    return put_member(o, "lockdownStatus", r);
}
Status presets_member_to_json(Json& o, const LoRaRegionPresetMap& r) {
    return put_member(o, "regionPresets", r);
}
Status frame_member_to_json(Json& o, const DisplayFrame& r) {
    return put_member(o, "displayFrame", r);
}
Status palette_member_to_json(Json& o, const DisplayPalette& r) {
    return put_member(o, "displayPalette", r);
}

// --- nodes ---

Result<Json> node_info_to_json(const NodeInfo& node) {
    return to_json(node);
}
Result<Json> user_to_json(const User& user) {
    return to_json(user);
}
Result<Json> position_to_json(const Position& position) {
    return to_json(position);
}

void json_map_put_device_metrics(Json& object, const DeviceMetrics& metrics) {
    object["deviceMetrics"] = infallible_to_json(metrics);
}

// --- telemetry, waypoints, own node, metadata ---

Json telemetry_to_json(const Telemetry& telemetry) {
    return infallible_to_json(telemetry);
}
void telemetry_to_json_text(const Telemetry& telemetry, std::string& out) {
    (void)message_to_json_text(info_of<Telemetry>(), &telemetry, out);
}
Json waypoint_to_json(const Waypoint& waypoint) {
    return infallible_to_json(waypoint);
}

Result<std::string> my_node_info_to_json_text(const std::optional<MyNodeInfo>& info) {
    if (!info) return std::string("null");
    std::string out;
    VANTREL_TRY(message_to_json_text(info_of<MyNodeInfo>(), &*info, out));
    return out;
}

Status device_metadata_to_json_text(const std::optional<DeviceMetadata>& metadata,
                                    std::string& out) {
    if (!metadata) {
        out.append("null");
        return {};
    }
    return message_to_json_text(info_of<DeviceMetadata>(), &*metadata, out);
}

Result<std::string> device_metadata_to_pretty_json(const std::optional<DeviceMetadata>& metadata) {
    if (!metadata) return std::string("null");
    std::string out;
    VANTREL_TRY(
        message_to_json_text(info_of<DeviceMetadata>(), &*metadata, out, JsonStyle::Indented));
    return out;
}

// --- settings ---

Result<Json> config_to_json(const Config& config) {
    return to_json(config);
}
Result<Json> local_config_to_json(const LocalConfig& config, UnknownEnums unknown) {
    return to_json(config, unknown);
}
Result<Json> lora_config_to_json(const Config_LoRaConfig& lora, UnknownEnums unknown) {
    return to_json(lora, unknown);
}
Result<Json> module_config_to_json(const ModuleConfig& config) {
    return to_json(config);
}
Result<Json> local_module_config_to_json(const LocalModuleConfig& config,
                                         UnknownEnums unknown) {
    return to_json(config, unknown);
}

Status json_map_put_device_ui_config(Json& object, std::string_view key,
                                     const DeviceUIConfig& config) {
    auto value = to_json(config);
    if (!value) return std::move(value).error();
    object[std::string(key)] = std::move(*value);
    return {};
}

Status config_to_json_text(const Config& config, JsonWriter& w) {
    return to_json_text(config, w);
}
Status module_config_to_json_text(const ModuleConfig& config, JsonWriter& w) {
    return to_json_text(config, w);
}

Status configs_to_json_text(std::span<const Config> configs, std::string& out) {
    return append_text(out, JsonStyle::Compact, [&](JsonWriter& w) -> Status {
        w.begin_array();
        for (const Config& c : configs) VANTREL_TRY(config_to_json_text(c, w));
        w.end_array();
        return {};
    });
}

Status module_configs_to_json_text(std::span<const ModuleConfig> configs, std::string& out) {
    return append_text(out, JsonStyle::Compact, [&](JsonWriter& w) -> Status {
        w.begin_array();
        for (const ModuleConfig& c : configs) VANTREL_TRY(module_config_to_json_text(c, w));
        w.end_array();
        return {};
    });
}

// --- channels ---

Result<Json> channel_to_json(const Channel& channel) {
    return to_json(channel);
}
Json channel_settings_to_json(const ChannelSettings& settings) {
    return infallible_to_json(settings);
}
void channel_settings_to_json_text(const ChannelSettings& settings, JsonWriter& w) {
    (void)to_json_text(settings, w);
}
void json_map_put_channel_settings(Json& object, std::string_view key,
                                   const ChannelSettings& settings) {
    object[std::string(key)] = channel_settings_to_json(settings);
}

// --- enumeration names ---

void json_map_put_hw_model(Json& object, std::int32_t hw_model) {
    put_enum_name<HardwareModel>(object, "hwModel", hw_model);
}
void json_map_put_role(Json& object, std::int32_t role) {
    put_enum_name<Config_DeviceConfig_Role>(object, "role", role);
}
void json_map_put_display_format(Json& object, std::int32_t format) {
    put_enum_name<DisplayFrame_Format>(object, "format", format);
}
void json_map_put_region_code(Json& object, std::string_view key, std::int32_t region) {
    put_enum_name<Config_LoRaConfig_RegionCode>(object, key, region);
}
void json_map_put_modem_preset(Json& object, std::string_view key, std::int32_t preset) {
    put_enum_name<Config_LoRaConfig_ModemPreset>(object, key, preset);
}
Status json_write_role_field(JsonWriter& w, std::int32_t role) {
    return write_enum_field<Config_DeviceConfig_Role>(w, "role", role);
}
Status json_write_hw_model_field(JsonWriter& w, std::int32_t hw_model) {
    return write_enum_field<HardwareModel>(w, "hwModel", hw_model);
}

}  // namespace vantrel::proto
