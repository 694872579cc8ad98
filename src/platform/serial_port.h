// Serial ports: why one could not be opened, and the open port itself (8N1, raw, no flow
// control, one time-out for reads and writes). Also used by the serial monitor, the GPS
// reader and the flasher.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace vantrel::platform {

struct PortError {
    enum class Kind { PermissionDenied, Busy, Gone, Other };
    Kind kind = Kind::Other;
    std::string port;     // the port name exactly as the caller gave it
    std::string message;  // Other only: the operating system's description

    friend bool operator==(const PortError&, const PortError&) = default;
};

// Sorts an open failure by the words of its description.
PortError classify_port_error(std::string_view port, std::string_view description);
// The text shown to the user.
std::string port_error_text(const PortError& error);
// The form for logs, such as Busy { port: "/dev/ttyUSB0" }.
std::string port_error_debug(const PortError& error);

enum class ReadStatus { data, timed_out, failed };

struct ReadOutcome {
    ReadStatus status = ReadStatus::timed_out;
    std::size_t count = 0;  // data only
    std::string error;      // failed only: the operating system's text
};

class SerialPort;
using OpenedPort = std::variant<std::unique_ptr<SerialPort>, PortError>;

// One handle on an open port. Each handle is used by one thread at a time.
class SerialPort {
  public:
    virtual ~SerialPort() = default;
    // Waits at most the port's time-out. A quiet line is timed_out; a lost device (hang-up,
    // I/O error) is failed.
    virtual ReadOutcome read(std::span<std::uint8_t> buffer) = 0;
    // Writes every byte, resuming partial writes; fails when the port takes nothing for a
    // whole time-out.
    virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
    // Waits until the written bytes have left.
    virtual Status flush() = 0;
    // A second handle on the same port, for a writer thread.
    virtual OpenedPort duplicate() = 0;
    // Sets the DTR and RTS lines (true: asserted), together; a port without them fails with a
    // sentence saying so.
    virtual Status set_modem_lines(bool dtr, bool rts);
};

// Whether `name` can name a port at all, before anything is opened or started: "A port name
// can't hold a NUL character" (the system would read a shorter name, another port), and
// "{name} doesn't exist" for a path that isn't there, which was never connected.
Status check_port_name(const std::string& name);

// Opens `name` exclusively (a second opener gets Busy) at `baud`, 8N1, raw.
OpenedPort open_serial_port(const std::string& name, std::uint32_t baud,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(100));

}  // namespace vantrel::platform
