// A serial port as the ESP32 flasher drives it: the bytes, the line speed and the DTR and RTS
// lines that reach a board's reset circuit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "platform/serial_port.h"
#include "util/result.h"

namespace vantrel::platform {

class FlashPort {
  public:
    virtual ~FlashPort() = default;
    virtual ReadOutcome read(std::span<std::uint8_t> buffer) = 0;
    virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual Status flush() = 0;
    // Changes the line speed of both directions once what was written has left.
    virtual Status set_baud(std::uint32_t baud) = 0;
    // Sets the DTR and RTS lines (true: asserted); a port without them fails.
    virtual Status set_modem_lines(bool dtr, bool rts) = 0;
    // Changes how long a read waits; writes keep their time-out.
    virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
    // Drops what arrived and was not read yet.
    virtual void discard_input() = 0;
};

using OpenedFlashPort = std::variant<std::unique_ptr<FlashPort>, PortError>;

// Opens `name` exclusively at `baud`, 8N1, raw, with `timeout` for reads and writes.
OpenedFlashPort open_flash_port(const std::string& name, std::uint32_t baud,
                                std::chrono::milliseconds timeout);

}  // namespace vantrel::platform
