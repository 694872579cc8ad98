// The protobuf JSON of what the radio sends: any FromRadio that decodes is written as JSON by
// `from_radio_to_json` and read back by the reader, and so is the payload a packet carries on
// each port whose record the schema has. The record read back encodes to the same bytes as the
// one decoded: a number our enumeration tables lack (a newer radio's role, board or region)
// comes back as that number. Floats that aren't finite are written as null, which the readers
// refuse; with the null members dropped (as a settings change does before it edits such a
// section) the JSON reads back as a record that writes the same JSON. Only a null list element,
// which can't be dropped, leaves a record out.
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "json/json_text.h"
#include "json/json_values.h"
#include "proto/engine.h"
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/json_write_records.h"
#include "proto/ports.h"
#include "proto/records.h"
#include "proto/tables.h"

namespace {
namespace radio_json_fuzz {

using namespace vantrel;

// The records packets carry, by port.
struct PortRecord {
    proto::PortNum port;
    const char* message;
};
constexpr PortRecord kPortRecords[] = {
    {proto::PortNum::REMOTE_HARDWARE_APP, "HardwareMessage"},
    {proto::PortNum::POSITION_APP, "Position"},
    {proto::PortNum::NODEINFO_APP, "User"},
    {proto::PortNum::ROUTING_APP, "Routing"},
    {proto::PortNum::ADMIN_APP, "AdminMessage"},
    {proto::PortNum::WAYPOINT_APP, "Waypoint"},
    {proto::PortNum::STORE_FORWARD_APP, "StoreAndForward"},
    {proto::PortNum::TELEMETRY_APP, "Telemetry"},
    {proto::PortNum::TRACEROUTE_APP, "RouteDiscovery"},
};

bool holds_null(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_object() || v.is_array())
        for (const Json& inner : v)
            if (holds_null(inner)) return true;
    return false;
}

// `json` (written from `record`) read back as `info`'s record encodes as `record` does.
void check_reads_back(const proto::MessageInfo& info, const void* record, const Json& json,
                      const char* what) {
    const bool nulls = holds_null(json);
    Json given = json;
    if (nulls) {
        proto::drop_null_members(given);
        if (holds_null(given)) return;
    }
    proto::AnyRecord again = proto::make_record(info);
    std::string failed;
    const Status read =
        proto::read_message_json(info, given, again.get(), proto::default_read_texts(info), &failed,
                                 proto::EnumNumbers::any);
    fuzz::check(read.ok(), std::string(what) + " JSON doesn't read back (" + failed +
                               "): " + (read.ok() ? std::string() : read.message()) + " in " +
                               json::json_to_text(given));
    if (!nulls) {
        fuzz::check(
            proto::encode_message(info, again.get()) == proto::encode_message(info, record),
            std::string(what) + " reads back as another record: " + json::json_to_text(json));
        return;
    }
    // The non-finite floats read as their defaults; everything else as it was.
    auto rewritten = proto::message_to_json(info, again.get());
    fuzz::check(rewritten.ok() && json::json_strictly_equal(*rewritten, given),
                std::string(what) + " without its nulls reads back as another record: " +
                    json::json_to_text(given));
}

}  // namespace radio_json_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(radio_json) {
    using namespace vantrel;
    using namespace radio_json_fuzz;
    auto item = proto::decode_as<proto::FromRadio>({data, size});
    if (!item.ok()) return 0;
    auto json = proto::from_radio_to_json(*item);
    fuzz::check(json.ok(), "a FromRadio doesn't write as JSON");
    check_reads_back(proto::info_of<proto::FromRadio>(), &*item, *json, "FromRadio");

    const auto* packet = std::get_if<proto::FromRadio::packet>(&item->payload_variant);
    const auto* decoded =
        packet ? std::get_if<proto::ZoziPacket::decoded>(&packet->payload_variant) : nullptr;
    if (!decoded) return 0;
    for (const PortRecord& entry : kPortRecords) {
        if (decoded->portnum != proto::port_number(entry.port)) continue;
        const proto::MessageInfo* info = proto::find_message(entry.message);
        if (!info) continue;
        proto::AnyRecord payload = proto::make_record(*info);
        if (!proto::decode_message(*info, payload.get(), decoded->payload).ok()) continue;
        auto written = proto::message_to_json(*info, payload.get());
        fuzz::check(written.ok(), std::string(entry.message) + " doesn't write as JSON");
        check_reads_back(*info, payload.get(), *written, entry.message);
    }
    return 0;
}
