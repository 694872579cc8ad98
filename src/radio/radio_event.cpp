#include "radio/radio_event.h"

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "proto/json_write.h"

namespace vantrel::radio {

namespace jt = vantrel::json;
using jt::JsonWriter;
using Json = nlohmann::json;

std::string_view phase_text(RadioPhase phase) {
    switch (phase) {
        case RadioPhase::connecting: return "connecting";
        case RadioPhase::configuring: return "configuring";
        case RadioPhase::ready: return "ready";
        case RadioPhase::disconnected: return "disconnected";
    }
    return "disconnected";
}

namespace {

void write_target(JsonWriter& w, const link::ConnectTarget& target) {
    w.begin_object();
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, link::SerialTarget>) {
                jt::json_write_str_field(w, "kind", "serial");
                jt::json_write_str_field(w, "port", t.port);
            } else if constexpr (std::is_same_v<T, link::TcpTarget>) {
                jt::json_write_str_field(w, "kind", "tcp");
                jt::json_write_str_field(w, "host", t.host);
                jt::json_write_u32_field(w, "port", t.port);
            } else {
                jt::json_write_str_field(w, "kind", "ble");
                jt::json_write_str_field(w, "id", t.id);
                jt::json_write_str_field(w, "name", t.name);
            }
        },
        target);
    w.end_object();
}

std::string value_event_text(std::string_view type, std::string_view key, const Json& value) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    jt::json_write_str_field(w, "type", type);
    w.key(key);
    jt::write_json_value(w, value);
    w.end_object();
    return out;
}

}  // namespace

std::string status_event_text(RadioPhase phase, const link::ConnectTarget* target,
                              const std::optional<std::string>& detail) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    jt::json_write_str_field(w, "type", "status");
    jt::json_write_str_field(w, "phase", phase_text(phase));
    w.key("target");
    if (target)
        write_target(w, *target);
    else
        w.null();
    w.key("detail");
    if (detail)
        w.string(*detail);
    else
        w.null();
    w.end_object();
    return out;
}

std::string from_radio_event_text(const Json& message) {
    return value_event_text("fromRadio", "msg", message);
}

std::string sent_event_text(const Json& packet) {
    return value_event_text("sent", "packet", packet);
}

std::string log_event_text(std::string_view line) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    jt::json_write_str_field(w, "type", "log");
    jt::json_write_str_field(w, "line", line);
    w.end_object();
    return out;
}

Result<Json> radio_snapshot_json(const RadioInfo& picture,
                                 const std::optional<link::ConnectTarget>& target) {
    Json snapshot = Json::object();
    snapshot["myInfo"] = nullptr;
    if (picture.my_info) snapshot["myInfo"] = VANTREL_TRY_VALUE(proto::my_node_info_to_json(*picture.my_info));
    snapshot["metadata"] = nullptr;
    if (picture.metadata)
        snapshot["metadata"] = VANTREL_TRY_VALUE(proto::device_metadata_to_json(*picture.metadata));
    Json nodes = Json::array();
    for (const auto& [num, node] : picture.nodes)
        nodes.push_back(VANTREL_TRY_VALUE(proto::node_info_to_json(node)));
    snapshot["nodes"] = std::move(nodes);
    Json config = Json::array();
    for (const auto& c : picture.config) config.push_back(VANTREL_TRY_VALUE(proto::config_to_json(c)));
    snapshot["config"] = std::move(config);
    Json modules = Json::array();
    for (const auto& c : picture.module_config)
        modules.push_back(VANTREL_TRY_VALUE(proto::module_config_to_json(c)));
    snapshot["moduleConfig"] = std::move(modules);
    Json channels = Json::array();
    for (const auto& c : picture.channels)
        channels.push_back(VANTREL_TRY_VALUE(proto::channel_to_json(c)));
    snapshot["channels"] = std::move(channels);
    snapshot["complete"] = picture.complete;
    Json out = Json::object();
    out["target"] = target ? link::connect_target_to_json(*target) : Json(nullptr);
    out["snapshot"] = std::move(snapshot);
    return out;
}

}  // namespace vantrel::radio
