// The ESP32 ROM bootloader's serial protocol, as the chip maker publishes it: SLIP framing, the
// command and response packets, the opcodes, the data checksum and the status codes. The flasher
// and the tests' simulated bootloader both speak through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
};

// Commands only a stub loader knows; the ROM refuses them.
inline constexpr std::uint8_t kFirstStubOnlyOp = 0xD0;  // ERASE_FLASH
inline constexpr std::uint8_t kLastStubOnlyOp = 0xD3;   // RUN_USER_CODE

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
inline constexpr std::uint32_t kFlashBlock = 0x400;  // data bytes in one data packet
inline constexpr std::uint32_t kChipMagicAddress = 0x40001000;
inline constexpr std::uint32_t kEraseBlock = 0x1000;  // the flash's erase sector

// SPI_ATTACH's two words: which pins reach the flash (0: the chip's own SPI flash pins, as its
// eFuses name them), and, for the ESP32 only, whether the pins are given the legacy way (0: no).
inline constexpr std::uint32_t kSpiAttachDefaultPins = 0;
inline constexpr std::uint32_t kSpiAttachNotLegacy = 0;

// SPI_SET_PARAMS's six words, the flash's geometry as the ROM is to take it: the flash's id
// (0: the one attached), its total size in bytes (the flasher's to give), the size of its
// large erase block, of its erase sector and of its program page, and the mask of the status
// register bits the ROM may touch (all 16).
inline constexpr std::uint32_t kSpiParamsFlashId = 0;
inline constexpr std::uint32_t kSpiParamsBlockBytes = 64 * 1024;
inline constexpr std::uint32_t kSpiParamsSectorBytes = kEraseBlock;
inline constexpr std::uint32_t kSpiParamsPageBytes = 256;
inline constexpr std::uint32_t kSpiParamsStatusMask = 0xFFFF;

// The SPI controller through which the ROM reaches its flash, for the commands the ROM has no
// opcode for (the flash's id): base address and register offsets.
struct SpiFlashRegs {
    std::uint32_t base = 0;  // its command register
    std::uint32_t usr = 0, usr1 = 0, usr2 = 0, mosi_dlen = 0, miso_dlen = 0, w0 = 0;
};
inline constexpr std::uint32_t kSpiUserStart = 1u << 18;   // in the command register
inline constexpr std::uint32_t kSpiUsrCommand = 1u << 31;  // in USR: send a command phase
inline constexpr std::uint32_t kSpiUsrMiso = 1u << 28;     // in USR: read a data phase
inline constexpr std::uint8_t kFlashReadId = 0x9F;         // the flash's JEDEC id read
// The controller of a chip by its name; nothing for a chip we don't know it for.
std::optional<SpiFlashRegs> spi_flash_regs(std::string_view chip);
// The flash's size from its JEDEC id (manufacturer, type, capacity as 2^n bytes); nothing for a
// capacity outside 512 KiB to 16 MiB (what the ROM's three-byte addresses reach).
std::optional<std::uint32_t> flash_size_by_id(std::uint32_t id);
inline constexpr std::size_t kMaxPacket = 64 * 1024;  // a frame longer than this is noise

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
