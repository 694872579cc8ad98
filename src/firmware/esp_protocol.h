// The ESP32 ROM bootloader's serial protocol, as the chip maker publishes it: SLIP framing, the
// command and response packets, the opcodes, the data checksum and the status codes. The flasher
// and the tests' simulated bootloader both speak through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/secure.h"

namespace vantrel::firmware::esp {

inline constexpr std::uint8_t kSlipEnd = 0xC0;
inline constexpr std::uint8_t kSlipEsc = 0xDB;
inline constexpr std::uint8_t kSlipEscEnd = 0xDC;
inline constexpr std::uint8_t kSlipEscEsc = 0xDD;

// The opcodes the flasher uses.
enum Op : std::uint8_t {
    kFlashBegin = 0x02,
    kFlashData = 0x03,
    kFlashEnd = 0x04,
    kSync = 0x08,
    kWriteReg = 0x09,
    kReadReg = 0x0A,
    kSpiSetParams = 0x0B,
    kSpiAttach = 0x0D,
    kChangeBaudrate = 0x0F,
    kFlashDeflBegin = 0x10,
    kFlashDeflData = 0x11,
    kFlashDeflEnd = 0x12,
    kSpiFlashMd5 = 0x13,
    kGetSecurityInfo = 0x14,
    kEraseFlash = 0xD0,
};

// The status codes of a failed response.
enum Code : std::uint8_t {
    kInvalidMessage = 0x05,
    kFailedToAct = 0x06,
    kInvalidCrc = 0x07,
    kFlashWriteError = 0x08,
    kFlashReadError = 0x09,
    kFlashReadLengthError = 0x0A,
    kDeflateError = 0x0B,
};

inline constexpr std::uint8_t kChecksumSeed = 0xEF;
inline constexpr std::uint32_t kFlashBlock = 0x400;       // data bytes in one data packet
inline constexpr std::uint32_t kChipMagicAddress = 0x40001000;
inline constexpr std::size_t kMaxPacket = 64 * 1024;      // a frame longer than this is noise

// The 36 bytes of a SYNC request.
std::vector<std::uint8_t> sync_payload();

// The data checksum: the seed with every data byte XORed in.
std::uint32_t data_checksum(std::span<const std::uint8_t> data);

// Appends the SLIP frame of `packet` (C0, escaped bytes, C0).
void slip_encode(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

// Collects SLIP frames from a byte stream; bytes between frames (boot text) are handed out as
// such when the next frame begins, a frame longer than kMaxPacket is dropped.
class SlipDecoder {
  public:
    struct Piece {
        bool frame = false;  // false: text between frames
        std::vector<std::uint8_t> bytes;
    };
    // Feeds bytes; the frames and text they completed, in order.
    std::vector<Piece> feed(std::span<const std::uint8_t> bytes);

  private:
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> text_;
    bool in_frame_ = false;
    bool escaped_ = false;
    bool overlong_ = false;
};

// A request: direction 0, opcode, data length, checksum word, data.
std::vector<std::uint8_t> command_packet(std::uint8_t op, std::span<const std::uint8_t> data,
                                         std::uint32_t checksum = 0);

struct Response {
    std::uint8_t op = 0;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> data;  // with the status bytes at its end
};
// A response packet (direction 1); nothing for anything else.
std::optional<Response> parse_response(std::span<const std::uint8_t> packet);
// A response to `op` with `value`, `data` and the status bytes (status_len 2 or 4).
std::vector<std::uint8_t> response_packet(std::uint8_t op, std::uint32_t value,
                                          std::span<const std::uint8_t> data, bool ok,
                                          std::uint8_t code, std::size_t status_len);

struct Command {
    std::uint8_t op = 0;
    std::uint32_t checksum = 0;
    std::vector<std::uint8_t> data;
};
// A request packet (direction 0) whose length field matches; nothing otherwise.
std::optional<Command> parse_command(std::span<const std::uint8_t> packet);

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at);

// The opcode's name for messages ("FLASH_DEFL_DATA"), or its number.
std::string op_name(std::uint8_t op);
// What a status code means, in words.
std::string code_text(std::uint8_t code);

}  // namespace vantrel::firmware::esp
