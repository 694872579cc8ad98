// The interface commands of store-and-forward routers, waypoints and remote GPIO, and the one
// sender of an application packet without delivery tracking that they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/dispatcher.h"
#include "json/json_fwd.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "store/tracks.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// One packet on `port` with a new random odd id and the radio's hop limit as both hop limit
// and hop start; done once it is on the link writer's queue. Nothing is stored or announced.
runtime::Task<Status> send_app_packet(proto::Bytes payload, std::int32_t port, std::uint32_t to,
                                      std::uint32_t channel, bool want_ack,
                                      std::shared_ptr<radio::Session> session);

// Routers as [{"heard", "node"}], most recently heard first (equal times by node number).
Json store_forward_routers(Zozi& zozi);
runtime::Task<Status> store_forward_request(std::shared_ptr<radio::Radio> radio,
                                            std::uint32_t router, std::uint32_t channel,
                                            std::uint32_t minutes);

// A waypoint row with its keys in the answer's order: id, fromNode, channel, waypoint, updated.
std::string waypoint_row_text(const store::StoredWaypoint& row);
Result<JsonText> list_waypoints(Zozi& zozi);
runtime::Task<Result<JsonText>> waypoint_send(std::shared_ptr<Zozi> zozi,
                                              std::shared_ptr<radio::Radio> radio,
                                              std::uint32_t channel,
                                              std::optional<std::uint32_t> to, Json waypoint);
runtime::Task<Status> waypoint_delete(std::shared_ptr<Zozi> zozi,
                                      std::shared_ptr<radio::Radio> radio, std::uint32_t id);

runtime::Task<Status> gpio_ready(std::shared_ptr<radio::Radio> radio);
runtime::Task<Status> gpio_write(std::shared_ptr<radio::Radio> radio, std::uint32_t node,
                                 std::uint32_t pin, std::uint32_t value);
runtime::Task<Result<std::uint64_t>> gpio_read(std::shared_ptr<radio::Radio> radio,
                                               std::uint32_t node, std::uint64_t mask);

// store_forward_routers, store_forward_request, waypoints, waypoint_send, waypoint_delete,
// gpio_ready, gpio_write and gpio_read, on the state keys "zozi" and "radio".
void register_mesh_extra_commands(app::CommandTable& table);

}  // namespace vantrel::zozi
