// GPIO pins of a remote node with the Remote Hardware module, reached only over the private
// channel named "gpio" that both radios share. Pins are a 64-bit mask: bit n is GPIO n.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

// The index of the first enabled channel named exactly "gpio".
runtime::Task<Result<std::uint32_t>> find_gpio_channel(std::shared_ptr<Session> session);

// Sets the masked pins of `node` to the levels in `value`; done once the radio has the
// request (whether the node acted is not observed).
runtime::Task<Status> gpio_write_pins(std::shared_ptr<Session> session, std::uint32_t node,
                                      std::uint64_t mask, std::uint64_t value);

// The levels of the masked pins of `node` (bits outside the mask 0).
runtime::Task<Result<std::uint64_t>> gpio_read_pins(std::shared_ptr<Session> session,
                                                    std::uint32_t node, std::uint64_t mask,
                                                    runtime::Duration timeout);

// The rule of one pin written: GPIO 0 to 63, set to 0 or 1; the failure says which part broke it.
Status check_pin_level(std::uint32_t pin, std::uint32_t level);

// A pin mask as the user types it: hexadecimal, with any number of leading "0x" and
// surrounding white space.
Result<std::uint64_t> parse_hex_u64(std::string_view text);

}  // namespace vantrel::radio
