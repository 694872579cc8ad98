// The byte link to a radio over a USB serial port: a reader and a writer thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "link/link_item.h"
#include "link/link_timing.h"
#include "platform/serial_port.h"
#include "runtime/clock.h"

namespace vantrel::link {

inline constexpr std::uint32_t kRadioBaud = 115200;
inline constexpr std::size_t kWakeBytes = 32;  // of 0xC3, before anything else

using SerialOpen = std::variant<LinkHandle, platform::PortError>;

// Opens the port at 115200 baud and starts the two threads. Blocking: callers on the runtime
// run it on the blocking pool. A thread the system refuses to start throws
// std::runtime_error naming it. The wake-up pause runs on `clock` (the shared runtime's when
// null), which must outlive that pause.
SerialOpen open_serial_link(const std::string& port, const LinkTiming& timing = {},
                            runtime::Clock* clock = nullptr);

// Starts the threads on two handles of an open port (the reader's and the writer's).
LinkHandle start_serial_link(const std::string& port, std::unique_ptr<platform::SerialPort> reader,
                             std::unique_ptr<platform::SerialPort> writer,
                             const LinkTiming& timing = {}, runtime::Clock* clock = nullptr);

}  // namespace vantrel::link
