// Serial ports on Linux from sysfs: class/tty/<name>/device, and up from there to the USB
// device directory that carries idVendor and idProduct.
#include "platform/usb_ports.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "util/hex.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

// Limits on how much of the tree is read. Reaching an entry limit cuts the list short without an
// error, while a name with more than kMaxHubPorts ports is refused by parse_usb_position.
constexpr std::size_t kMaxTtyEntries = 4096;
constexpr std::size_t kMaxAttributeBytes = 4096;
constexpr std::size_t kMaxTreeDepth = 32;
constexpr std::size_t kMaxHubPorts = 16;
constexpr std::size_t kMaxUsbEntries = 4096;

// One sysfs attribute as text: at most kMaxAttributeBytes, the kernel's final line feed
// removed, invalid UTF-8 replaced. Nothing when the attribute is absent or unreadable.
std::optional<std::string> read_attribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxAttributeBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // An attribute shorter than the buffer sets the end-of-file and fail bits, which is the usual
    // case, so only a real read error counts here. gcount then gives the true length.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return utf8::decode_lossy(text);
}

std::optional<std::uint16_t> read_hex_id(const fs::path& path) {
    const auto text = read_attribute(path);
    // The line feed is already gone, so "1a86\n" counts as four characters and passes, while five
    // digits are refused.
    if (!text || text->size() > 4) return std::nullopt;
    const auto value = parse_hex_digits(*text, 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// The prefix must end in a slash, as list_serial_ports builds it. Otherwise a sibling such as
// "devices2" would pass as being inside "devices".
bool inside(const fs::path& path, const std::string& root_prefix) {
    return path.native().starts_with(root_prefix);
}

// The USB device directory at or above `device`, staying inside the devices tree.
std::optional<fs::path> usb_device_above(fs::path device, const std::string& devices_prefix) {
    std::error_code ec;
    // Climbs one directory at a time. From ".../1-4/1-4:1.0/ttyUSB0" the third directory tested is
    // "1-4", which holds the ids. A port that isn't on USB leaves the loop when the path gets out
    // of the prefix.
    for (std::size_t depth = 0; depth < kMaxTreeDepth && inside(device, devices_prefix); ++depth) {
        if (fs::is_regular_file(device / "idVendor", ec) &&
            fs::is_regular_file(device / "idProduct", ec))
            return device;
        device = device.parent_path();
    }
    return std::nullopt;
}

// Both ids are required; the texts and the position may be missing without losing the device.
std::optional<UsbDetails> read_usb_details(const fs::path& dir) {
    const auto vid = read_hex_id(dir / "idVendor");
    const auto pid = read_hex_id(dir / "idProduct");
    if (!vid || !pid) return std::nullopt;
    UsbDetails d;
    d.vid = *vid;
    d.pid = *pid;
    d.serial = read_attribute(dir / "serial");
    d.manufacturer = read_attribute(dir / "manufacturer");
    d.product = read_attribute(dir / "product");
    d.position = parse_usb_position(dir.filename().native());
    return d;
}

SerialPortKind kind_without_usb(const std::string& name, const fs::path& device) {
    if (name.starts_with("rfcomm")) return SerialPortKind::Bluetooth;
    std::error_code ec;
    // Only the last part of the link's target matters, so the link is read and not resolved.
    const fs::path subsystem = fs::read_symlink(device / "subsystem", ec);
    if (!ec && subsystem.filename() == "pci") return SerialPortKind::Pci;
    return SerialPortKind::Unknown;
}

}  // namespace

// Reads names of the form root-port.port. "1-4.2" gives root "1" and ports 4 and 2. "usb1" has no
// dash and is refused, and so is the interface name "1-4:1.0", because the number in "4:1" stops
// at the colon.
std::optional<UsbPosition> parse_usb_position(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
    const std::string_view root = name.substr(0, dash);
    if (!std::all_of(root.begin(), root.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    UsbPosition pos{std::string(root), {}};
    std::string_view rest = name.substr(dash + 1);
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        unsigned value = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops quietly at the first character that isn't a digit, so the end pointer
        // is compared to make sure the whole part was used. The limit of 255 makes the cast to a
        // byte exact: "1-255" passes and "1-256" doesn't. An empty part catches a trailing dot, as
        // in "1-4.".
        if (part.empty() || part.size() > 3 || ec != std::errc() ||
            p != part.data() + part.size() || value > 255 || pos.ports.size() == kMaxHubPorts)
            return std::nullopt;
        pos.ports.push_back(static_cast<std::uint8_t>(value));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return pos;
}

Result<std::vector<SerialPortListing>> list_serial_ports(const SysfsRoots& roots) {
    const fs::path tty = roots.sys / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(tty, ec);
    if (ec)
        return fail("The serial ports could not be listed.", shown_path(tty) + ": " + ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("The serial ports could not be listed.", ec.message());
        if (names.size() == kMaxTtyEntries) break;
        names.push_back(it->path().filename().native());
    }
    // Directory order isn't defined, so sorting keeps the listing stable between calls.
    std::sort(names.begin(), names.end());

    // The device paths below are canonical, so the prefix must have its symbolic links resolved
    // too, or the comparison in `inside` would fail.
    const fs::path devices = fs::weakly_canonical(roots.sys / "devices", ec);
    const std::string devices_prefix = devices.native() + "/";

    std::vector<SerialPortListing> out;
    for (const auto& name : names) {
        // The "device" entry is a symbolic link into the devices tree; resolving it gives a real
        // path whose parents can be climbed.
        const fs::path device = fs::canonical(tty / name / "device", ec);
        if (ec) continue;  // no device: a virtual console or a pseudo-terminal
        SerialPortListing port;
        port.name = (roots.dev / name).string();
        if (auto usb_dir = usb_device_above(device, devices_prefix)) {
            port.usb = read_usb_details(*usb_dir);
        }
        // A port whose USB ids can't be read has no `usb` and is classified as if it weren't on
        // USB.
        port.kind = port.usb ? SerialPortKind::Usb : kind_without_usb(name, device);
        out.push_back(std::move(port));
    }
    return out;
}

// Unlike list_serial_ports, this reports no error: if the directory can't be opened, as on a
// system without USB, the result is an empty list.
std::vector<UsbDeviceListing> list_usb_devices(const SysfsRoots& roots) {
    const fs::path bus = roots.sys / "bus" / "usb" / "devices";
    std::error_code ec;
    fs::directory_iterator it(bus, ec);
    std::vector<std::string> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (names.size() == kMaxUsbEntries) break;
        names.push_back(it->path().filename().native());
    }
    std::sort(names.begin(), names.end());
    std::vector<UsbDeviceListing> out;
    for (const auto& name : names) {
        // Interfaces ("1-4:1.0") carry no ids of their own.
        const auto vid = read_hex_id(bus / name / "idVendor");
        const auto pid = read_hex_id(bus / name / "idProduct");
        if (!vid || !pid) continue;
        // A device without a product text is still listed, with an empty name.
        out.push_back({*vid, *pid, read_attribute(bus / name / "product").value_or("")});
    }
    return out;
}

}  // namespace vantrel::platform
