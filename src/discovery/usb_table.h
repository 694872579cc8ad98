// The USB serial ports with their USB details (the platform's record) and what the vendor and
// product ids suggest about the board behind each one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb_ports.h"
#include "util/result.h"

namespace vantrel::discovery {

enum class BoardFamily { esp32, nrf52, rp2040, unknown };
std::string_view board_family_name(BoardFamily family);

struct BoardGuess {
    BoardFamily family = BoardFamily::unknown;
    bool bootloader = false;
    bool likelyRadio = false;
    std::string bridge;

    friend bool operator==(const BoardGuess&, const BoardGuess&) = default;
};

struct PortEntry {
    std::string key;
    std::string port;
    std::optional<platform::UsbDetails> usb;
    std::optional<BoardGuess> guess;

    friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

// Root, "-", the hub ports joined by ".": root 1 with ports 4 and 2 gives "1-4.2".
std::string port_location_text(const platform::UsbPosition& position);
// The location text of a device, nothing when the platform gave no position.
std::optional<std::string> usb_location_text(const platform::UsbDetails& usb);

// A vendor or product id as four lower-case hexadecimal digits: 0x1A86 gives "1a86".
std::string usb_id_text(std::uint16_t id);

// The first matching row of the adapter classification table.
BoardGuess classify_adapter(std::uint16_t vid, std::uint16_t pid);

// "serial:" vid ":" pid ":" identity "@" port; the identity is the serial number when there is
// one (even empty), else the location text, else nothing.
std::string port_key(const platform::UsbDetails& usb, std::string_view port);

// The USB ports of a listing as table entries, sorted by port name in byte order; ports of
// other kinds are left out.
std::vector<PortEntry> adapter_table_from(const std::vector<platform::SerialPortListing>& ports);

using PortLister = std::function<Result<std::vector<platform::SerialPortListing>>()>;

// Lists the ports now (blocking). A failed enumeration gives an empty list.
std::vector<PortEntry> usb_adapter_table(const PortLister& lister);
std::vector<PortEntry> usb_adapter_table();

}  // namespace vantrel::discovery
