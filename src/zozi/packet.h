// What the program does with one received mesh packet: receipts, node updates, positions,
// telemetry, texts and reactions, routing answers, waypoints and store-and-forward (these two in
// zozi/waypoint.h and zozi/store_forward.h), each into the open radio store and out through the
// mesh sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/tracks.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// The first store or JSON failure ends the handling and is returned; payloads that don't
// decode are skipped.
runtime::Task<Status> handle_zozi_packet(std::shared_ptr<Zozi> zozi,
                                         std::shared_ptr<radio::Session> session,
                                         proto::ZoziPacket packet);

// The same with the own node number already known (0 when it isn't).
Status handle_packet_as(Zozi& zozi, std::uint32_t own, const proto::ZoziPacket& packet);

// A received text: stored unless the same incoming packet is there already, and announced as
// "message" when stored; without a store it is announced unstored (id 0).
Status receive_message(Zozi& zozi, store::Store* store, store::StoredMessage message);
// When a packet was received, in ms: its receive time when the radio gave one, else now.
std::int64_t received_at(const Zozi& zozi, const proto::ZoziPacket& packet);

// --- delivery records ---

// A routing error about a packet without a delivery record: its message fails.
Status fail_message_by_routing(Zozi& zozi, store::Store& store, std::uint32_t packet_id,
                               std::int32_t code);

}  // namespace vantrel::zozi

namespace vantrel::zozi {
// A NodeInfo as protobuf JSON, without the numbers our tables lack (logged once per node).
Result<Json> node_info_json(Zozi& zozi, proto::NodeInfo node);
}  // namespace vantrel::zozi
