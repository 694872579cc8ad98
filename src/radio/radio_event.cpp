/*
 * Turns phases, log lines, protocol records and the session's picture into compact JSON text. Each
 * event or snapshot function builds one local string through a JsonWriter and hands it back, so no
 * state is shared between calls. Plain members go through the json_write helpers, records through
 * proto::to_json_text. A record that can't be written ends the function with its error, so a
 * caller gets a whole text or none. Members come out in the order of the calls, so moving a line
 * changes the output.
 */
#include "radio/radio_event.h"

#include "json/json_text.h"
#include "proto/json_write.h"

namespace vantrel::radio {

namespace jt = vantrel::json;
using jt::JsonWriter;

std::string_view phase_text(RadioPhase phase) {
    switch (phase) {
        case RadioPhase::connecting:
            return "connecting";
        case RadioPhase::configuring:
            return "configuring";
        case RadioPhase::ready:
            return "ready";
        case RadioPhase::disconnected:
            return "disconnected";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets compilers
    // warn when a new phase isn't handled above.
    return "disconnected";
}

namespace {

// The generic lambda is compiled once per alternative, so `t.port` can be text for a serial target
// and a number for TCP. Host "pi" with port 1234 becomes {"kind":"tcp","host":"pi","port":1234}.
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
                // Takes whatever is neither serial nor TCP, so a further target type with an id
                // and a name would compile and be written as "ble".
                jt::json_write_str_field(w, "kind", "ble");
                jt::json_write_str_field(w, "id", t.id);
                jt::json_write_str_field(w, "name", t.name);
            }
        },
        target);
    w.end_object();
}

// The "target" member: the target object, or null without one.
void write_target_field(JsonWriter& w, const link::ConnectTarget* target) {
    w.key("target");
    if (target)
        write_target(w, *target);
    else
        w.null();
}

// {"type": type, key: the record}; nothing is left written when the record fails.
template <class T>
Result<std::string> record_event_text(std::string_view type, std::string_view key,
                                      const T& record) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    jt::json_write_str_field(w, "type", type);
    w.key(key);
    VANTREL_TRY(proto::to_json_text(record, w, proto::FloatDigits::widened));
    w.end_object();
    return out;
}

// One record where a value is due, or null when absent.
template <class T>
Status write_record(JsonWriter& w, const std::optional<T>& record) {
    // An absent record is no failure: the caller has already written the key, so a value has to
    // follow.
    if (!record) {
        w.null();
        return {};
    }
    return proto::to_json_text(*record, w, proto::FloatDigits::widened);
}

// An empty range gives [], not null. When a record fails, the array stays open in `w`, so the
// caller has to give up the whole text.
template <class Range>
Status write_records(JsonWriter& w, const Range& records) {
    w.begin_array();
    for (const auto& r : records)
        VANTREL_TRY(proto::to_json_text(r, w, proto::FloatDigits::widened));
    w.end_array();
    return {};
}

Status write_snapshot(JsonWriter& w, const RadioInfo& picture,
                      const std::optional<link::ConnectTarget>& target) {
    w.begin_object();
    // The pointer leads into the caller's optional, which outlives this call.
    write_target_field(w, target ? &*target : nullptr);
    w.key("snapshot");
    w.begin_object();
    w.key("myInfo");
    VANTREL_TRY(write_record(w, picture.my_info));
    w.key("metadata");
    VANTREL_TRY(write_record(w, picture.metadata));
    w.key("nodes");
    w.begin_array();
    // Only the record is written, not the number that keys it, so the nodes form an array and not
    // an object.
    for (const auto& [num, node] : picture.nodes)
        VANTREL_TRY(proto::to_json_text(node, w, proto::FloatDigits::widened));
    w.end_array();
    w.key("config");
    VANTREL_TRY(write_records(w, picture.config));
    w.key("moduleConfig");
    VANTREL_TRY(write_records(w, picture.module_config));
    w.key("channels");
    VANTREL_TRY(write_records(w, picture.channels));
    jt::json_write_bool_field(w, "complete", picture.complete);
    w.end_object();
    w.end_object();
    return {};
}

}  // namespace

std::string status_event_text(RadioPhase phase, const link::ConnectTarget* target,
                              const std::optional<std::string>& detail) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    jt::json_write_str_field(w, "type", "status");
    jt::json_write_str_field(w, "phase", phase_text(phase));
    write_target_field(w, target);
    w.key("detail");
    // An empty detail is written as "" and only an absent one as null, so a reader can tell them
    // apart.
    if (detail)
        w.string(*detail);
    else
        w.null();
    w.end_object();
    return out;
}

Result<std::string> from_radio_event_text(const proto::FromRadio& message) {
    return record_event_text("fromRadio", "msg", message);
}

Result<std::string> sent_event_text(const proto::ZoziPacket& packet) {
    return record_event_text("sent", "packet", packet);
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

Result<JsonText> radio_snapshot_text(const RadioInfo& picture,
                                     const std::optional<link::ConnectTarget>& target) {
    std::string out;
    JsonWriter w(out);
    VANTREL_TRY(write_snapshot(w, picture, target));
    // Moved only after the writer has closed the outer object; the writer refers to `out` and must
    // not be used after this.
    return JsonText{std::move(out)};
}

}  // namespace vantrel::radio
