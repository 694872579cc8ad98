// The byte link to a radio over a USB serial port: a reader and a writer thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "link/link_item.h"
#include "platform/serial_port.h"

namespace vantrel::link {

struct SerialLinkTiming {
    // Quiet pause after the wake-up bytes, before the first frame.
    std::chrono::milliseconds wake_gap{100};
    // Longest single read or write wait; the reader tests the stop flag at least this often.
    std::chrono::milliseconds port_timeout{100};
};

inline constexpr std::uint32_t kRadioBaud = 115200;
inline constexpr std::size_t kWakeBytes = 32;  // of 0xC3, before anything else

using SerialOpen = std::variant<LinkHandle, platform::PortError>;

// Opens the port at 115200 baud and starts the two threads. Blocking: callers on the runtime
// run it on the blocking pool. A thread the system refuses to start throws
// std::runtime_error naming it.
SerialOpen open_serial_link(const std::string& port, const SerialLinkTiming& timing = {});

// Starts the threads on two handles of an open port (the reader's and the writer's).
LinkHandle start_serial_link(const std::string& port, std::unique_ptr<platform::SerialPort> reader,
                             std::unique_ptr<platform::SerialPort> writer,
                             const SerialLinkTiming& timing = {});

}  // namespace vantrel::link
