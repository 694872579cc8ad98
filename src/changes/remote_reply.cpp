/*
 * Builds the reply by appending to one string: the outer keys and commas are literals, and the
 * proto and JSON writers supply the values. The first writer that fails ends the function with its
 * error, so the caller gets the whole object or no text at all.
 */
#include "changes/remote_reply.h"

#include "json/json_text.h"
#include "proto/json_write_records.h"

namespace vantrel::changes {

namespace {

// {"index" (left out when 0), "settings" (when present), "role" (left out when DISABLED; the
// number for a role the schema lacks)}.
void append_channel(std::string& out, const proto::Channel& channel) {
    // The writer appends to the caller's string, so the object lands right after the comma or
    // bracket already there.
    json::JsonWriter w(out);
    w.begin_object();
    if (channel.index != 0) json::json_write_i32_field(w, "index", channel.index);
    if (channel.settings) {
        w.key("settings");
        proto::channel_settings_to_json_text(*channel.settings, w);
    }
    switch (channel.role) {
        case 0:
            break;
        case 1:
            json::json_write_str_field(w, "role", "PRIMARY");
            break;
        case 2:
            json::json_write_str_field(w, "role", "SECONDARY");
            break;
        // Role 3, for example, is written as "role":3.
        default:
            json::json_write_i32_field(w, "role", channel.role);
    }
    w.end_object();
}

}  // namespace

Result<std::string> remote_settings_text(const radio::RemoteSettings& settings) {
    std::string out = "{\"node\":";
    json::append_u32(out, settings.node);
    out += ",\"owner\":";
    // The owner key is written either way, with null when the node's owner isn't known.
    if (settings.owner) {
        out += json::json_to_text(VANTREL_TRY_VALUE(proto::user_to_json(*settings.owner)));
    } else {
        out += "null";
    }
    out += ",\"metadata\":";
    VANTREL_TRY(proto::device_metadata_to_json_text(settings.metadata, out));
    out += ",\"config\":";
    VANTREL_TRY(proto::configs_to_json_text(settings.config, out));
    out += ",\"moduleConfig\":";
    VANTREL_TRY(proto::module_configs_to_json_text(settings.module_config, out));
    out += ",\"channels\":[";
    for (std::size_t i = 0; i < settings.channels.size(); ++i) {
        // The comma goes before each element but the first, so no channels give "channels":[].
        if (i) out += ',';
        append_channel(out, settings.channels[i]);
    }
    out += "]}";
    return out;
}

}  // namespace vantrel::changes
