/*
 * Binds the page's store-and-forward, waypoint and remote GPIO commands to the functions that do
 * the work, and adds the GPIO wrappers those commands need. Each wrapper first waits for a
 * connected session, then hands it to a call of radio/gpio.h; a failure at either step ends the
 * command with that error. The waypoint and router commands pass straight through to their own
 * modules. Nothing is kept here between calls: the shared objects come from the command table's
 * state.
 */
#include "zozi/commands/mesh_extra_commands.h"

#include <chrono>
#include <optional>
#include <string>

#include "json/json_text.h"
#include "radio/gpio.h"
#include "radio/requests.h"
#include "zozi/store_forward.h"
#include "zozi/waypoint.h"

namespace vantrel::zozi {

namespace {

// Passed to gpio_read_pins as the limit of its wait; gpio_write passes no such limit.
constexpr auto kGpioReadTimeout = std::chrono::seconds(20);

}  // namespace

// Succeeds only when a session is connected and a GPIO channel is found on it. The channel itself
// is dropped, since the caller only learns whether both steps worked.
runtime::Task<Status> gpio_ready(std::shared_ptr<radio::Radio> radio) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    auto found = radio::find_gpio_channel(std::move(session));
    VANTREL_CO_TRY(co_await std::move(found));
    co_return Status{};
}

// Sets one pin of `node`. The session is awaited before the pin is checked, so without a radio the
// caller gets the connection's error even for a bad pin.
runtime::Task<Status> gpio_write(std::shared_ptr<radio::Radio> radio, std::uint32_t node,
                                 std::uint32_t pin, std::uint32_t value) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    // Must stay ahead of the shifts: shifting a 64-bit value by 64 or more is undefined, and a
    // value of 2 would set the bit of the next pin, outside the mask.
    VANTREL_CO_TRY(radio::check_pin_level(pin, value));
    // The mask names the pin and `bits` gives its level in the same position. Pin 5 gives mask
    // 0x20, with bits 0x20 for value 1 and 0 for value 0. The widening to 64 bits comes before the
    // shift, so pins above 31 work too.
    const std::uint64_t mask = std::uint64_t{1} << pin;
    const std::uint64_t bits = std::uint64_t{value} << pin;
    co_return co_await radio::gpio_write_pins(std::move(session), node, mask, bits);
}

// Reads several pins in one request; `mask` goes on as it came.
runtime::Task<Result<std::uint64_t>> gpio_read(std::shared_ptr<radio::Radio> radio,
                                               std::uint32_t node, std::uint64_t mask) {
    auto connected = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    co_return co_await radio::gpio_read_pins(std::move(session), node, mask, kGpioReadTimeout);
}

// The bindings after each lambda follow the order of its parameters, so a change to one needs the
// same change to the other.
void register_mesh_extra_commands(app::CommandTable& table) {
    using app::Arg;
    using app::OptArg;
    using app::State;
    using radio::Radio;
    table.sync(
        "store_forward_routers",
        [](std::shared_ptr<Zozi> zozi) { return store_forward_routers(*zozi); },
        State<Zozi>{"zozi"});
    // The Zozi parameter is unnamed because the request needs only the radio; its State binding
    // has to stay as long as the parameter does.
    table.async(
        "store_forward_request",
        [](std::shared_ptr<Zozi>, std::shared_ptr<Radio> radio, std::uint32_t router,
           std::uint32_t channel, std::uint32_t minutes) {
            return store_forward_request(std::move(radio), router, channel, minutes);
        },
        State<Zozi>{"zozi"}, State<Radio>{"radio"}, Arg<std::uint32_t>{"router"},
        Arg<std::uint32_t>{"channel"}, Arg<std::uint32_t>{"minutes"});
    table.sync(
        "waypoints", [](std::shared_ptr<Zozi> zozi) { return list_waypoints(*zozi); },
        State<Zozi>{"zozi"});
    // `to` may be left out; it then reaches waypoint_send as an empty optional, not as node 0.
    table.async(
        "waypoint_send",
        [](std::shared_ptr<Zozi> zozi, std::shared_ptr<Radio> radio, std::uint32_t channel,
           std::optional<std::uint32_t> to, Json waypoint) {
            return waypoint_send(std::move(zozi), std::move(radio), channel, to,
                                 std::move(waypoint));
        },
        State<Zozi>{"zozi"}, State<Radio>{"radio"}, Arg<std::uint32_t>{"channel"},
        OptArg<std::uint32_t>{"to"}, Arg<Json>{"waypoint"});
    table.async(
        "waypoint_delete",
        [](std::shared_ptr<Zozi> zozi, std::shared_ptr<Radio> radio, std::uint32_t id) {
            return waypoint_delete(std::move(zozi), std::move(radio), id);
        },
        State<Zozi>{"zozi"}, State<Radio>{"radio"}, Arg<std::uint32_t>{"id"});
    table.async(
        "gpio_ready", [](std::shared_ptr<Radio> radio) { return gpio_ready(std::move(radio)); },
        State<Radio>{"radio"});
    table.async(
        "gpio_write",
        [](std::shared_ptr<Radio> radio, std::uint32_t node, std::uint32_t pin,
           std::uint32_t value) { return gpio_write(std::move(radio), node, pin, value); },
        State<Radio>{"radio"}, Arg<std::uint32_t>{"node"}, Arg<std::uint32_t>{"pin"},
        Arg<std::uint32_t>{"value"});
    // The mask comes as U64Digits and is unwrapped here. A double holds whole numbers exactly only
    // up to 2^53, so a mask with bits 0 and 60 set would lose bit 0 on the way as a plain
    // JavaScript number.
    table.async(
        "gpio_read",
        [](std::shared_ptr<Radio> radio, std::uint32_t node, app::U64Digits mask) {
            return gpio_read(std::move(radio), node, mask.value);
        },
        State<Radio>{"radio"}, Arg<std::uint32_t>{"node"}, Arg<app::U64Digits>{"mask"});
}

}  // namespace vantrel::zozi
