/*
 * Checks how serial ports become the table of USB adapters: a device tree is listed, ports of
 * other kinds drop out, and each one left gets a key, its USB details and a board guess. The
 * listing is first tested by itself against a fixture tree, then fed to the table through a
 * callback, which also lets a test supply a failure. Other tests pass hand-made listings or bare
 * vendor and product ids, so they need no tree.
 */
#include "discovery/usb_table.h"

#include <gtest/gtest.h>

namespace vantrel::discovery {
namespace {

using platform::SerialPortKind;
using platform::SerialPortListing;
using platform::UsbDetails;
using platform::UsbPosition;

// The build supplies this path as a macro. Holding it in a std::string lets the tests append to it
// with +.
const std::string kFixtures = VANTREL_DISCOVERY_FIXTURES;

// Only the sysfs root points into the fixtures. The second root stays /dev, which is why the
// expected port names read like a real machine's.
platform::SysfsRoots fixture_roots() {
    return {kFixtures + "/sys", "/dev"};
}

// The whole vector is compared, so order counts as well as content. Ports that aren't USB are
// listed too, without details. A serial number that is present but empty (ttyUSB1) must stay
// distinct from one that is absent (ttyACM1).
TEST(SysfsPorts, ListsEveryPortWithADeviceAndItsUsbDetails) {
    auto ports = platform::list_serial_ports(fixture_roots());
    ASSERT_TRUE(ports) << ports.message();
    const std::vector<SerialPortListing> expected = {
        {"/dev/ttyACM0", SerialPortKind::Usb,
         UsbDetails{0x239A, 0x8029, "AB12CD", "RAKwireless", "WisCore RAK4631 Board",
                    UsbPosition{"1", {2}}}},
        {"/dev/ttyACM1", SerialPortKind::Usb,
         UsbDetails{0x1A86, 0x55D4, std::nullopt, std::nullopt, std::nullopt,
                    UsbPosition{"3", {1, 4, 1}}}},
        {"/dev/ttyS0", SerialPortKind::Unknown, std::nullopt},
        {"/dev/ttyS4", SerialPortKind::Pci, std::nullopt},
        {"/dev/ttyUSB0", SerialPortKind::Usb,
         UsbDetails{0x10C4, 0xEA60, "0001", "Silicon Labs", "CP2102 USB to UART Bridge Controller",
                    UsbPosition{"1", {4, 2}}}},
        {"/dev/ttyUSB1", SerialPortKind::Usb,
         UsbDetails{0x10C4, 0xEA60, "", "Silicon Labs", "CP2102N USB to UART Bridge Controller",
                    UsbPosition{"1", {3}}}},
        {"/dev/ttyUSB10", SerialPortKind::Usb,
         UsbDetails{0x0403, 0x6001, "A50285BI", "FTDI", "FT232R USB UART", UsbPosition{"2", {1}}}},
    };
    EXPECT_EQ(*ports, expected);
}

// A missing root is an error here, not an empty list. The table built on top turns such an error
// into no entries.
TEST(SysfsPorts, MissingTreeFails) {
    EXPECT_FALSE(platform::list_serial_ports({kFixtures + "/no-such-sys", "/dev"}));
}

// A position is a bus, a dash and dot-separated port numbers: 1-4.2 is bus 1, then ports 4 and 2.
// A port number may reach 255 but not 256, and signs, empty parts, root hubs (usb1) and interface
// names (with a colon) give no position.
TEST(SysfsPorts, UsbPositionFromDeviceName) {
    struct Case {
        std::string_view name;
        std::optional<UsbPosition> position;
    } cases[] = {
        {"1-4.2", UsbPosition{"1", {4, 2}}},
        {"3-1.4.1", UsbPosition{"3", {1, 4, 1}}},
        {"12-255", UsbPosition{"12", {255}}},
        {"usb1", std::nullopt},
        {"1-4.2:1.0", std::nullopt},
        {"1-256", std::nullopt},
        {"1-", std::nullopt},
        {"-4", std::nullopt},
        {"1-4..2", std::nullopt},
        {"1-+4", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::parse_usb_position(c.name), c.position) << c.name;
}

TEST(UsbTable, FixtureTreeGivesTheExactEntries) {
    auto entries = usb_adapter_table([] { return platform::list_serial_ports(fixture_roots()); });
    // Of the fixture's seven ports, ttyS0 and ttyS4 aren't USB, which leaves five.
    ASSERT_EQ(entries.size(), 5u);
    // A key is built from the ids as four lowercase hex digits each, an identity and the port, so
    // 0x0403 keeps its leading zero. ttyACM1 has no serial number, so its bus 3 and ports 1, 4, 1
    // become 3-1.4.1.
    const std::vector<PortEntry> expected = {
        {"serial:239a:8029:AB12CD@/dev/ttyACM0", "/dev/ttyACM0",
         UsbDetails{0x239A, 0x8029, "AB12CD", "RAKwireless", "WisCore RAK4631 Board",
                    UsbPosition{"1", {2}}},
         BoardGuess{BoardFamily::nrf52, false, true, "nRF52840 native USB"}},
        {"serial:1a86:55d4:3-1.4.1@/dev/ttyACM1", "/dev/ttyACM1",
         UsbDetails{0x1A86, 0x55D4, std::nullopt, std::nullopt, std::nullopt,
                    UsbPosition{"3", {1, 4, 1}}},
         BoardGuess{BoardFamily::esp32, false, true, "CH9102 USB-serial"}},
        {"serial:10c4:ea60:0001@/dev/ttyUSB0", "/dev/ttyUSB0",
         UsbDetails{0x10C4, 0xEA60, "0001", "Silicon Labs", "CP2102 USB to UART Bridge Controller",
                    UsbPosition{"1", {4, 2}}},
         BoardGuess{BoardFamily::esp32, false, true, "CP210x USB-serial"}},
        // An empty serial number is the identity, even with a location.
        {"serial:10c4:ea60:@/dev/ttyUSB1", "/dev/ttyUSB1",
         UsbDetails{0x10C4, 0xEA60, "", "Silicon Labs", "CP2102N USB to UART Bridge Controller",
                    UsbPosition{"1", {3}}},
         BoardGuess{BoardFamily::esp32, false, true, "CP210x USB-serial"}},
        {"serial:0403:6001:A50285BI@/dev/ttyUSB10", "/dev/ttyUSB10",
         UsbDetails{0x0403, 0x6001, "A50285BI", "FTDI", "FT232R USB UART", UsbPosition{"2", {1}}},
         BoardGuess{BoardFamily::unknown, false, false, "FTDI USB-serial"}},
    };
    EXPECT_EQ(entries, expected);
}

// Both ids count: 0xEA60 under vendor 0x1234 stays unknown, as does 0xEA70 under 0x10C4. For
// 0x239A and 0x2886 the product's top bit separates the bootloader from the running program:
// 0x7FFF is a bootloader, 0x8029 is not. Rows of unknown family are never marked likely.
TEST(UsbTable, ClassificationTable) {
    using F = BoardFamily;
    struct Case {
        std::uint16_t vid, pid;
        std::string_view bridge;
        F family;
        bool bootloader, likely;
    } cases[] = {
        {0x0403, 0x6015, "FTDI USB-serial", F::unknown, false, false},
        {0x10C4, 0xEA60, "CP210x USB-serial", F::esp32, false, true},
        {0x10C4, 0xEA70, "USB serial", F::unknown, false, false},
        {0x1915, 0x520F, "nRF52 native USB (Nordic)", F::nrf52, false, true},
        {0x1A86, 0x7522, "CH340 USB-serial", F::esp32, false, true},
        {0x1A86, 0x7523, "CH340 USB-serial", F::esp32, false, true},
        {0x1A86, 0x55D3, "CH343 USB-serial", F::esp32, false, true},
        {0x1A86, 0x55D4, "CH9102 USB-serial", F::esp32, false, true},
        {0x1A86, 0x5523, "WCH USB-serial", F::esp32, false, true},
        {0x239A, 0x0029, "nRF52840 native USB", F::nrf52, true, true},
        {0x239A, 0x8029, "nRF52840 native USB", F::nrf52, false, true},
        {0x239A, 0x7FFF, "nRF52840 native USB", F::nrf52, true, true},
        {0x2886, 0x0045, "nRF52840 native USB (Seeed)", F::nrf52, true, true},
        {0x2886, 0x8045, "nRF52840 native USB (Seeed)", F::nrf52, false, true},
        {0x2E8A, 0x0003, "RP2040/RP2350 BOOTSEL", F::rp2040, true, true},
        {0x2E8A, 0x000F, "RP2040/RP2350 BOOTSEL", F::rp2040, true, true},
        {0x2E8A, 0x000A, "RP2040/RP2350 native USB", F::rp2040, false, true},
        {0x303A, 0x0002, "ESP32 native USB (download mode)", F::esp32, true, true},
        {0x303A, 0x1001, "ESP32 USB-JTAG/serial", F::esp32, false, true},
        {0x303A, 0x4001, "ESP32 native USB", F::esp32, false, true},
        {0x1234, 0xEA60, "USB serial", F::unknown, false, false},
    };
    for (const auto& c : cases) {
        const auto g = classify_adapter(c.vid, c.pid);
        // The extra parentheses keep the macro from splitting the braces at their commas. The ids
        // are printed in hex on failure, to match the table.
        EXPECT_EQ(g, (BoardGuess{c.family, c.bootloader, c.likely, std::string(c.bridge)}))
            << std::hex << c.vid << ":" << c.pid;
    }
}

// The identity is the serial number if there is one, else the position, else nothing. A bus
// without ports keeps its dash (2-). Serial text goes in unescaped, so a:b@c puts extra separators
// in the key, and splitting at the first colon or @ would misread it.
TEST(UsbTable, KeyIdentityAndLocationText) {
    struct Case {
        std::optional<std::string> serial;
        std::optional<UsbPosition> position;
        std::string key;
    } cases[] = {
        {"0001", UsbPosition{"1", {4, 2}}, "serial:10c4:ea60:0001@COM7"},
        {"", UsbPosition{"1", {4, 2}}, "serial:10c4:ea60:@COM7"},
        {std::nullopt, UsbPosition{"1", {4, 2}}, "serial:10c4:ea60:1-4.2@COM7"},
        {std::nullopt, UsbPosition{"2", {}}, "serial:10c4:ea60:2-@COM7"},
        {std::nullopt, std::nullopt, "serial:10c4:ea60:@COM7"},
        {"a:b@c", std::nullopt, "serial:10c4:ea60:a:b@c@COM7"},
    };
    for (const auto& c : cases) {
        SerialPortListing p{
            "COM7", SerialPortKind::Usb,
            UsbDetails{0x10C4, 0xEA60, c.serial, std::nullopt, std::nullopt, c.position}};
        const auto entries = adapter_table_from({p});
        // Stops the test here if the table is empty, since the next line reads the first entry.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].key, c.key);
    }
}

// Names compare as bytes, not by number: COM10 comes before COM3 because 1 sorts before 3.
TEST(UsbTable, SortsByPortBytesAndLeavesOutOtherKinds) {
    // These ports share ids and serial number, so the test also shows that equal adapters on
    // different ports each keep an entry.
    auto usb = [](std::string name) {
        return SerialPortListing{std::move(name), SerialPortKind::Usb,
                                 UsbDetails{0x2E8A, 0x000A, "x", {}, {}, {}}};
    };
    const std::vector<SerialPortListing> listing = {
        usb("COM3"),
        usb("COM10"),
        {"COM1", SerialPortKind::Pci, std::nullopt},
        {"COM2", SerialPortKind::Bluetooth, std::nullopt},
        usb("COM4")};
    std::vector<std::string> ports;
    for (const auto& e : adapter_table_from(listing)) ports.push_back(e.port);
    EXPECT_EQ(ports, (std::vector<std::string>{"COM10", "COM3", "COM4"}));
}

// The error text is dropped, so a caller can't tell a failed listing from a machine without
// adapters.
TEST(UsbTable, FailedEnumerationGivesAnEmptyList) {
    EXPECT_TRUE(usb_adapter_table([]() -> Result<std::vector<SerialPortListing>> {
                    return fail("no");
                }).empty());
}

}  // namespace
}  // namespace vantrel::discovery
