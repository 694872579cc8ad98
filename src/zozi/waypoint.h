// Waypoints: the received ones as packet handling hands them on (with their owner's lock and
// their expiry), the stored list, and sending and deleting our own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "store/tracks.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

Status handle_waypoint(Zozi& zozi, std::uint32_t from, std::uint32_t channel,
                       const proto::Waypoint& waypoint, store::Store* store);
Result<std::optional<store::StoredWaypoint>> find_waypoint_row(store::Store& store,
                                                               std::uint32_t id);

// A waypoint row with its keys in the answer's order: id, fromNode, channel, waypoint, updated.
std::string waypoint_row_text(const store::StoredWaypoint& row);
Result<JsonText> list_waypoints(Zozi& zozi);
// Checks the waypoint (a position; name and description within their sizes), gives it an id
// when it has none, sends it (to everyone unless `to`), then stores and announces it.
runtime::Task<Result<JsonText>> waypoint_send(std::shared_ptr<Zozi> zozi,
                                              std::shared_ptr<radio::Radio> radio,
                                              std::uint32_t channel,
                                              std::optional<std::uint32_t> to, Json waypoint);
// Sends the stored waypoint `id` again as expired, so that every radio drops it, then deletes
// and announces it.
runtime::Task<Status> waypoint_delete(std::shared_ptr<Zozi> zozi,
                                      std::shared_ptr<radio::Radio> radio, std::uint32_t id);

}  // namespace vantrel::zozi
