// The radio around a flash: the serial port the program is connected to it by, finding its USB
// serial port again after it restarted (by USB serial number, USB socket or port name), and
// waiting for the restarted radio to tell its firmware version.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/usb_table.h"
#include "firmware/flash_env.h"
#include "firmware/usb_search.h"
#include "proto/codec.h"
#include "runtime/task.h"

namespace vantrel::firmware {

// The serial port of the radio the program is connected to, if it is connected over one.
runtime::Task<std::optional<std::string>> connected_radio_port(std::shared_ptr<radio::Radio> radio);

// The flash's clock, blocking pool, adapter listing and `search_pause`, for the search of
// usb_search.h (the UF2 road's too).
AdapterSearch flash_adapter_search(const FlashEnv& env);

// That search, until `limit` has passed.
runtime::Task<std::optional<discovery::PortEntry>> find_usb_port(
    const FlashEnv& env, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb, AdapterTest accept);

// Adapters not in their bootloader (no guess, or a guess without the bootloader mark).
bool not_in_bootloader(const discovery::PortEntry& adapter);

// "Waiting for the radio to start up", then passes of: find the port, pause, probe. The version
// the running radio reports, or nothing (with "The radio hasn't answered yet; ...") once `limit`
// has passed.
runtime::Task<std::optional<std::string>> wait_for_radio_return(
    const FlashEnv& env, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb);

}  // namespace vantrel::firmware
