// Received waypoints (with their owner's lock and their expiry) and store-and-forward routers,
// as packet handling hands them on.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/codec.h"
#include "store/tracks.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

Status handle_waypoint(Zozi& zozi, std::uint32_t from, std::uint32_t channel,
                       const proto::Waypoint& waypoint, store::Store* store);
Status handle_store_forward(Zozi& zozi, const proto::ZoziPacket& packet,
                            const proto::StoreAndForward& message, std::uint32_t own,
                            store::Store* store);
Result<std::optional<store::StoredWaypoint>> find_waypoint_row(store::Store& store,
                                                               std::uint32_t id);

}  // namespace vantrel::zozi
