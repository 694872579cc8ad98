// The interface commands of store-and-forward routers, waypoints and remote GPIO: bindings of
// zozi/store_forward.h, zozi/waypoint.h and radio/gpio.h.
#pragma once

#include <cstdint>
#include <memory>

#include "app/dispatcher.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// The remote pins, with the pin number and value checked.
runtime::Task<Status> gpio_ready(std::shared_ptr<radio::Radio> radio);
runtime::Task<Status> gpio_write(std::shared_ptr<radio::Radio> radio, std::uint32_t node,
                                 std::uint32_t pin, std::uint32_t value);
runtime::Task<Result<std::uint64_t>> gpio_read(std::shared_ptr<radio::Radio> radio,
                                               std::uint32_t node, std::uint64_t mask);

// store_forward_routers, store_forward_request, waypoints, waypoint_send, waypoint_delete,
// gpio_ready, gpio_write and gpio_read, on the state keys "zozi" and "radio".
void register_mesh_extra_commands(app::CommandTable& table);

}  // namespace vantrel::zozi
