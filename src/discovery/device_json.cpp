/*
 * Writes the device list as one JSON array, taking each entry through a writer for its kind and,
 * for serial ports, through further writers for the USB details, the guess and the probe state.
 * They all append to one shared JsonWriter, so the order of the calls is the order of the text. An
 * absent part is still written as its key with null; only the members inside the probe object
 * depend on its state. The event and the list_devices command share this one text.
 */
#include "discovery/device_json.h"

#include "json/json_parse.h"
#include "json/json_text.h"
#include "json/json_values.h"

namespace vantrel::discovery {

namespace {

using json::JsonWriter;

using json::json_write_opt_str_field;

// The key goes out before the check, so that a port without USB details still gets its `usb`
// member, as null. The location is worked out from the details here, at writing time.
void write_usb(JsonWriter& w, const std::optional<platform::UsbDetails>& usb) {
    w.key("usb");
    if (!usb) return w.null();
    w.begin_object();
    json::json_write_u32_field(w, "vid", usb->vid);
    json::json_write_u32_field(w, "pid", usb->pid);
    json_write_opt_str_field(w, "serial", usb->serial);
    json_write_opt_str_field(w, "manufacturer", usb->manufacturer);
    json_write_opt_str_field(w, "product", usb->product);
    json_write_opt_str_field(w, "location", usb_location_text(*usb));
    w.end_object();
}

void write_guess(JsonWriter& w, const std::optional<BoardGuess>& g) {
    w.key("guess");
    if (!g) return w.null();
    w.begin_object();
    json::json_write_str_field(w, "family", board_family_name(g->family));
    json::json_write_bool_field(w, "bootloader", g->bootloader);
    json::json_write_bool_field(w, "likelyRadio", g->likelyRadio);
    json::json_write_str_field(w, "bridge", g->bridge);
    // The kernel brings the bridges' drivers here, so there is no page to download one from:
    // the member stays, always null, and the guess keeps its shape.
    w.key("windowsDriver");
    w.null();
    w.end_object();
}

void write_probe(JsonWriter& w, const ProbeState& p) {
    using S = ProbeState;
    w.key("probe");
    w.begin_object();
    // Each state writes its name and then only its own members. The last branch takes whatever the
    // others leave, which is just InUse: a state added to the variant without a branch of its own
    // would still compile and be shown as "inUse".
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, S::Idle>) {
                json::json_write_str_field(w, "state", "idle");
            } else if constexpr (std::is_same_v<T, S::Probing>) {
                json::json_write_str_field(w, "state", "probing");
            } else if constexpr (std::is_same_v<T, S::Meshtastic>) {
                json::json_write_str_field(w, "state", "meshtastic");
                const RadioIdentity& id = s.identity;
                w.key("identity");
                w.begin_object();
                json::json_write_u32_field(w, "nodeNum", id.nodeNum);
                json::json_write_str_field(w, "nodeId", id.nodeId);
                json::json_write_str_field(w, "longName", id.longName);
                json::json_write_str_field(w, "shortName", id.shortName);
                json::json_write_str_field(w, "hwModel", id.hwModel);
                json::json_write_str_field(w, "pioEnv", id.pioEnv);
                json::json_write_str_field(w, "firmware", id.firmware);
                w.end_object();
            } else if constexpr (std::is_same_v<T, S::NoAnswer>) {
                json::json_write_str_field(w, "state", "noAnswer");
            } else if constexpr (std::is_same_v<T, S::Unavailable>) {
                json::json_write_str_field(w, "state", "unavailable");
                json::json_write_str_field(w, "reason", s.reason);
                json::json_write_bool_field(w, "permission", s.permission);
                json::json_write_bool_field(w, "busy", s.busy);
            } else {
                json::json_write_str_field(w, "state", "inUse");
            }
        },
        p.value);
    w.end_object();
}

void write_serial(JsonWriter& w, const DeviceEntry::Serial& s) {
    w.begin_object();
    json::json_write_str_field(w, "kind", "serial");
    json::json_write_str_field(w, "key", s.key);
    json::json_write_str_field(w, "port", s.port);
    write_usb(w, s.usb);
    write_guess(w, s.guess);
    write_probe(w, s.probe);
    // The learnt board doesn't depend on the probe state: apply_listing looks it up by the USB
    // details, so an idle, held or silent port can still name its board.
    w.key("known");
    if (s.known) {
        w.begin_object();
        json::json_write_str_field(w, "hwModel", s.known->hwModel);
        json::json_write_str_field(w, "pioEnv", s.known->pioEnv);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

// The `kind` member tells the page which set of members follows, since drives and serial ports
// share one array.
void write_drive(JsonWriter& w, const Uf2Drive& d) {
    w.begin_object();
    json::json_write_str_field(w, "kind", "uf2Drive");
    json::json_write_str_field(w, "key", d.key);
    json_write_opt_str_field(w, "mount", d.mount);
    json_write_opt_str_field(w, "blockDevice", d.blockDevice);
    json::json_write_str_field(w, "label", d.label);
    json::json_write_str_field(w, "boardId", d.boardId);
    json::json_write_str_field(w, "model", d.model);
    json::json_write_str_field(w, "family", board_family_name(d.family));
    w.end_object();
}

}  // namespace

// Keeps the order of the list, in which apply_listing puts ports ahead of drives: two ports and
// one drive give three objects with the drive last, and an empty list gives an empty array.
std::string devices_to_json(const std::vector<DeviceEntry>& devices) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const auto& e : devices) {
        if (const auto* s = std::get_if<DeviceEntry::Serial>(&e.value))
            write_serial(w, *s);
        else
            write_drive(w, std::get<Uf2Drive>(e.value));
    }
    w.end_array();
    return out;
}

void emit_devices_event(const EventSink& emit, const std::vector<DeviceEntry>& devices) {
    // Without a sink it ends here, before any JSON is built.
    if (!emit) return;
    emit("devices", JsonText{devices_to_json(devices)});
}

// discovery_devices returns a copy made under the lock, so the text is written with the lock
// released and can't show a half-updated list.
JsonText list_devices(const Discovery& d) {
    return JsonText{devices_to_json(discovery_devices(d))};
}

}  // namespace vantrel::discovery
