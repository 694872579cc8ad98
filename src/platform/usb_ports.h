// Serial-port enumeration with USB details: every serial port present, its kind, and for a USB
// port the ids, strings and position on the USB tree of the device behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantrel::platform {

// Where a USB device sits: the root (bus) identifier and the hub port numbers from the root hub
// down to the device.
struct UsbPosition {
    std::string root;
    std::vector<std::uint8_t> ports;

    friend bool operator==(const UsbPosition&, const UsbPosition&) = default;
};

struct UsbDetails {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial;  // may be present and empty
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<UsbPosition> position;

    friend bool operator==(const UsbDetails&, const UsbDetails&) = default;
};

enum class SerialPortKind { Usb, Pci, Bluetooth, Unknown };

struct SerialPortListing {
    std::string name;  // the path the port is opened by, such as /dev/ttyUSB0
    SerialPortKind kind = SerialPortKind::Unknown;
    std::optional<UsbDetails> usb;  // Usb only

    friend bool operator==(const SerialPortListing&, const SerialPortListing&) = default;
};

struct SysfsRoots {
    std::filesystem::path sys = "/sys";  // holds class/tty and devices
    std::filesystem::path dev = "/dev";  // port names are made under it
};

// The serial ports the kernel lists under class/tty, in name order. Ports without a device
// (virtual consoles, pseudo-terminals) are left out. Fails only when class/tty cannot be read.
Result<std::vector<SerialPortListing>> list_serial_ports(const SysfsRoots& roots = {});

// One USB device or hub as the kernel lists it under bus/usb/devices. `product` is the device's
// product string, empty when its descriptor declares none.
struct UsbDeviceListing {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string product;

    friend bool operator==(const UsbDeviceListing&, const UsbDeviceListing&) = default;
};

// Every USB device and hub (interfaces are left out), in name order. A tree that can't be read
// gives fewer devices or none; it never fails.
std::vector<UsbDeviceListing> list_usb_devices(const SysfsRoots& roots = {});

// "1-4.2" -> root "1", ports 4, 2; nothing for names that are no USB device position (a root
// hub "usb1", an interface "1-4.2:1.0").
std::optional<UsbPosition> parse_usb_position(std::string_view device_name);

}  // namespace vantrel::platform
