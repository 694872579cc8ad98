/*
 * Sorts the operating system's wording of a failed open into a few kinds, and words those kinds
 * for the user and for logs. classify_port_error makes the PortError, and both text functions
 * switch on its kind, so a new kind needs a branch in each of them. check_port_name stands apart:
 * it refuses a hopeless name before anything is opened.
 */
#include "platform/serial_port.h"

#include <filesystem>
#include <system_error>

#include "util/text.h"

namespace vantrel::platform {

PortError classify_port_error(std::string_view port, std::string_view description) {
    // The phrases are ASCII and no non-ASCII capital lower-cases into one of their letters,
    // so ASCII folding finds exactly what full Unicode lower-casing would.
    const std::string lower = ascii_lowercase(description);
    const auto has = [&](std::string_view phrase) {
        return lower.find(phrase) != std::string::npos;
    };
    PortError e;
    e.port = std::string(port);
    // The first match wins. "Access is denied" sorts as Busy because Windows gives that text for a
    // COM port another program holds.
    if (has("permission denied")) {
        e.kind = PortError::Kind::PermissionDenied;
    } else if (has("busy") || has("access is denied") || has("in use")) {
        e.kind = PortError::Kind::Busy;
    } else if (has("no such file") || has("cannot find") || has("not found")) {
        e.kind = PortError::Kind::Gone;
    } else {
        e.kind = PortError::Kind::Other;
        // Only this kind keeps the description; the others are worded from the kind and the port
        // alone.
        e.message = std::string(description);
    }
    return e;
}

std::string port_error_text(const PortError& e) {
    const std::string port = one_line(e.port, 128);
    switch (e.kind) {
        case PortError::Kind::PermissionDenied:
            return "Permission denied opening " + port +
                   ". See Diagnostics to fix access to USB radios.";
        case PortError::Kind::Busy:
            return port + " is in use by another program";
        case PortError::Kind::Gone:
            return port + " is no longer connected";
        case PortError::Kind::Other:
            break;
    }
    return "Couldn't open " + port + ": " + e.message;
}

Status check_port_name(const std::string& name) {
    if (name.find('\0') != std::string::npos) return fail("A port name can't hold a NUL character");
    std::error_code ec;
    // A failure to look (no permission) is left to the open, which says why.
    if (!std::filesystem::exists(name, ec) && !ec) {
        return fail(one_line(name, 128) + " doesn't exist");
    }
    return {};
}

// The default for ports without modem lines; a port class that has them must override it.
Status SerialPort::set_modem_lines(bool, bool) {
    return fail("This port has no DTR or RTS lines.");
}

// Unlike port_error_text, this puts the port name in whole, without the limit of 128.
std::string port_error_debug(const PortError& e) {
    switch (e.kind) {
        case PortError::Kind::PermissionDenied:
            return "PermissionDenied { port: \"" + e.port + "\" }";
        case PortError::Kind::Busy:
            return "Busy { port: \"" + e.port + "\" }";
        case PortError::Kind::Gone:
            return "Gone { port: \"" + e.port + "\" }";
        case PortError::Kind::Other:
            break;
    }
    return "Other { port: \"" + e.port + "\", message: \"" + e.message + "\" }";
}

}  // namespace vantrel::platform
