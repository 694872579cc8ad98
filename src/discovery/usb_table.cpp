/*
 * Turns the system's serial port listing into a table of USB adapters sorted by port name, each
 * with a key and a guess at the board behind it. The guess rests on the vendor and product ids
 * alone; no port is opened. Ports that are not USB or lack USB details are left out, and a failed
 * listing looks the same to the caller as one without adapters. The id and location texts built
 * here also go into the keys of the known boards, so changing their format would orphan stored
 * entries.
 */
#include "discovery/usb_table.h"

#include <algorithm>
#include <cstdio>

namespace vantrel::discovery {

std::string_view board_family_name(BoardFamily family) {
    switch (family) {
        case BoardFamily::esp32:
            return "esp32";
        case BoardFamily::nrf52:
            return "nrf52";
        case BoardFamily::rp2040:
            return "rp2040";
        // Listed in place of a default, so compilers can warn when a new family is not handled; a
        // value outside the enum also ends as "unknown".
        case BoardFamily::unknown:
            break;
    }
    return "unknown";
}

// Root "1" with ports 4 and 2 gives "1-4.2"; with no ports it gives "1-".
std::string port_location_text(const platform::UsbPosition& position) {
    std::string out = position.root + "-";
    for (std::size_t i = 0; i < position.ports.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(position.ports[i]);
    }
    return out;
}

std::optional<std::string> usb_location_text(const platform::UsbDetails& usb) {
    if (!usb.position) return std::nullopt;
    return port_location_text(*usb.position);
}

namespace {

// What the board runs behind the adapter, and whether the adapter is likely a radio's.
enum class Runs { app, bootloader };
// Two enums instead of two bools keep the arguments of guess() readable and make swapping them a
// compile error.
enum class Radio { likely, unsure };

BoardGuess guess(BoardFamily family, Runs runs, Radio radio, std::string_view bridge) {
    return BoardGuess{family, runs == Runs::bootloader, radio == Radio::likely,
                      std::string(bridge)};
}

}  // namespace

std::string usb_id_text(std::uint16_t id) {
    // A 16-bit id needs four digits and the terminator, so it fits. Zeros are padded, 0x0403
    // giving "0403", which keeps ids at a fixed width in the keys.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(id));
    return buf;
}

BoardGuess classify_adapter(std::uint16_t vid, std::uint16_t pid) {
    using F = BoardFamily;
    // The nRF52840 bootloaders use product ids below 0x8000; applications set bit 15.
    const Runs nrf_runs = (pid & 0x8000) == 0 ? Runs::bootloader : Runs::app;
    switch (vid) {
        case 0x0403:
            return guess(F::unknown, Runs::app, Radio::unsure, "FTDI USB-serial");
        case 0x10C4:
            // Only this product id points to an ESP32 board; others of the vendor stay unknown and
            // unsure.
            if (pid == 0xEA60)
                return guess(F::esp32, Runs::app, Radio::likely, "CP210x USB-serial");
            return guess(F::unknown, Runs::app, Radio::unsure, "USB serial");
        case 0x1915:
            return guess(F::nrf52, Runs::app, Radio::likely, "nRF52 native USB (Nordic)");
        case 0x1A86:
            if (pid == 0x7522 || pid == 0x7523)
                return guess(F::esp32, Runs::app, Radio::likely, "CH340 USB-serial");
            if (pid == 0x55D3) return guess(F::esp32, Runs::app, Radio::likely, "CH343 USB-serial");
            if (pid == 0x55D4)
                return guess(F::esp32, Runs::app, Radio::likely, "CH9102 USB-serial");
            // Product ids not listed above keep the ESP32 guess and differ only in the name shown.
            return guess(F::esp32, Runs::app, Radio::likely, "WCH USB-serial");
        case 0x239A:
            return guess(F::nrf52, nrf_runs, Radio::likely, "nRF52840 native USB");
        case 0x2886:
            return guess(F::nrf52, nrf_runs, Radio::likely, "nRF52840 native USB (Seeed)");
        case 0x2E8A:
            // These two ids mean the boot ROM; the vendor's others count as a running application.
            if (pid == 0x0003 || pid == 0x000F)
                return guess(F::rp2040, Runs::bootloader, Radio::likely, "RP2040/RP2350 BOOTSEL");
            return guess(F::rp2040, Runs::app, Radio::likely, "RP2040/RP2350 native USB");
        case 0x303A:
            if (pid == 0x0002)
                return guess(F::esp32, Runs::bootloader, Radio::likely,
                             "ESP32 native USB (download mode)");
            if (pid == 0x1001)
                return guess(F::esp32, Runs::app, Radio::likely, "ESP32 USB-JTAG/serial");
            return guess(F::esp32, Runs::app, Radio::likely, "ESP32 native USB");
        default:
            break;
    }
    return guess(F::unknown, Runs::app, Radio::unsure, "USB serial");
}

// Serial A1 on COM3 with ids 0x10C4 and 0xEA60 gives "serial:10c4:ea60:A1@COM3". The port at the
// end separates adapters that report the same serial number.
std::string port_key(const platform::UsbDetails& usb, std::string_view port) {
    const std::string identity = usb.serial ? *usb.serial : usb_location_text(usb).value_or("");
    std::string key =
        "serial:" + usb_id_text(usb.vid) + ":" + usb_id_text(usb.pid) + ":" + identity + "@";
    key += port;
    return key;
}

std::vector<PortEntry> adapter_table_from(const std::vector<platform::SerialPortListing>& ports) {
    std::vector<PortEntry> out;
    for (const auto& p : ports) {
        // Both tests are needed: the lines below dereference the details, which a port of USB kind
        // may lack.
        if (p.kind != platform::SerialPortKind::Usb || !p.usb) continue;
        PortEntry e;
        e.key = port_key(*p.usb, p.name);
        e.port = p.name;
        e.guess = classify_adapter(p.usb->vid, p.usb->pid);
        e.usb = p.usb;
        out.push_back(std::move(e));
    }
    // Compares names as text, so COM10 comes before COM3; entries with equal names keep the
    // listing's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const PortEntry& a, const PortEntry& b) { return a.port < b.port; });
    return out;
}

std::vector<PortEntry> usb_adapter_table(const PortLister& lister) {
    auto ports = lister();
    if (!ports) return {};
    return adapter_table_from(*ports);
}

std::vector<PortEntry> usb_adapter_table() {
    return usb_adapter_table([] { return platform::list_serial_ports(); });
}

}  // namespace vantrel::discovery
