// The named protocol JSON writers: thin entries over the record walker.
#include "proto/json_write_records.h"

#include <utility>

#include "proto/json_write.h"
#include "proto/names.h"
#include "proto/schema.h"

namespace vantrel::proto {
namespace {

// A record that holds no enumeration cannot fail to be written.
template <class T>
Json infallible_to_json(const T& record) {
    // to_json runs with UnknownEnums::number here, under which the walk has no failing branch; the
    // empty object only gives the other path a value.
    auto value = to_json(record);
    return value ? std::move(*value) : Json::object();
}

// Appends text; on failure the buffer is as it was.
template <class Fn>
Status append_text(std::string& out, JsonStyle style, Fn&& fn) {
    // Needed although each record undoes its own failed text: if the third section of a list
    // failed, "[" and the first two sections would otherwise stay in `out`. The guard is built
    // before the writer, so it covers the writer's whole life, and it is dismissed only on
    // success.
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

// --- nodes ---

Result<Json> node_info_to_json(const NodeInfo& node) {
    return to_json(node);
}
Result<Json> user_to_json(const User& user) {
    return to_json(user);
}

// --- telemetry, waypoints, own node, metadata ---

Json telemetry_to_json(const Telemetry& telemetry) {
    return infallible_to_json(telemetry);
}
// Appends to `out` without clearing it. The status can be dropped because the default
// UnknownEnums::number leaves the walk nothing to refuse.
void telemetry_to_json_text(const Telemetry& telemetry, std::string& out) {
    (void)message_to_json_text(info_of<Telemetry>(), &telemetry, out);
}
Json waypoint_to_json(const Waypoint& waypoint) {
    return infallible_to_json(waypoint);
}

Result<std::string> my_node_info_to_json_text(const std::optional<MyNodeInfo>& info) {
    if (!info) return std::string("null");
    // A local buffer, so a failure returns the error alone and no partial text.
    std::string out;
    VANTREL_TRY(message_to_json_text(info_of<MyNodeInfo>(), &*info, out));
    return out;
}

Status device_metadata_to_json_text(const std::optional<DeviceMetadata>& metadata,
                                    std::string& out) {
    if (!metadata) {
        // Appended, as the record's text would be, so whatever the caller already has in `out`
        // stays in front.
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
// The caller chooses: `number` keeps values newer than the tables, `refuse` fails the whole
// section on the first one.
Result<Json> local_config_to_json(const LocalConfig& config, UnknownEnums unknown) {
    return to_json(config, unknown);
}
Result<Json> lora_config_to_json(const Config_LoRaConfig& lora, UnknownEnums unknown) {
    return to_json(lora, unknown);
}
Result<Json> module_config_to_json(const ModuleConfig& config) {
    return to_json(config);
}
Result<Json> local_module_config_to_json(const LocalModuleConfig& config, UnknownEnums unknown) {
    return to_json(config, unknown);
}

// The writer must be at a point where a value may come, such as after a key or inside an open
// array. Unlisted enumeration numbers are written as numbers.
Status config_to_json_text(const Config& config, JsonWriter& w) {
    return to_json_text(config, w);
}
Status module_config_to_json_text(const ModuleConfig& config, JsonWriter& w) {
    return to_json_text(config, w);
}

Status configs_to_json_text(std::span<const Config> configs, std::string& out) {
    return append_text(out, JsonStyle::Compact, [&](JsonWriter& w) -> Status {
        w.begin_array();
        // An element that fails leaves the lambda before end_array(), and append_text then takes
        // back the whole array. An empty span gives "[]".
        for (const Config& c : configs) VANTREL_TRY(config_to_json_text(c, w));
        w.end_array();
        return {};
    });
}

Status module_configs_to_json_text(std::span<const ModuleConfig> configs, std::string& out) {
    return append_text(out, JsonStyle::Compact, [&](JsonWriter& w) -> Status {
        w.begin_array();
        // Same course as configs_to_json_text: one failing section means no array at all.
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
// Writes one value into the caller's open document; the dropped status could only report a refused
// enumeration number, which this mode doesn't refuse.
void channel_settings_to_json_text(const ChannelSettings& settings, JsonWriter& w) {
    (void)to_json_text(settings, w);
}

}  // namespace vantrel::proto
