/*
 * Builds and takes apart the packets exchanged with the ROM loader. A request is laid out by
 * command_packet and framed by slip_encode; what arrives goes through SlipDecoder::feed, whose
 * frames parse_response then reads. parse_command and response_packet are the same steps for the
 * chip's side of the line. Only SlipDecoder keeps state between calls; the rest depends on its
 * arguments alone. The lookups at the end turn opcodes, status codes, chip names and flash ids
 * into texts, register sets and sizes.
 */
#include "firmware/esp_protocol.h"

#include <fmt/format.h>

#include <utility>

namespace vantrel::firmware::esp {

// The ROM loader listens at a speed it measures from the line itself: SYNC carries the fixed
// word 07 07 12 20, which the ROM checks before it answers, then 32 bytes of 0x55 (01010101 on
// the wire, a bit edge every bit) from which it takes the bit rate. It answers each SYNC it
// takes several times over; the extra answers are passed over as stray frames.
std::vector<std::uint8_t> sync_payload() {
    // Made at its length once: growing a four-byte vector to 36 reallocates, and g++ 12 in a
    // release build then warns of a copy past the old four bytes that never happens.
    std::vector<std::uint8_t> out(36, 0x55);
    out[0] = 0x07;
    out[1] = 0x07;
    out[2] = 0x12;
    out[3] = 0x20;
    return out;
}

// One running byte, widened on return to fit the packet's 32-bit checksum word. The bytes 01 02
// give EF ^ 01 = EE, then EE ^ 02 = EC; empty data gives the seed itself.
std::uint32_t data_checksum(std::span<const std::uint8_t> data) {
    std::uint8_t sum = kChecksumSeed;
    for (std::uint8_t b : data) sum ^= b;
    return sum;
}

// Escaping leaves C0 nowhere but at the two ends, so a reader can find the borders without knowing
// the length: C0 DB goes out as C0 DB DC DB DD C0. `packet` must not view `out`, which may
// reallocate here.
void slip_encode(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
    // Room for the two ends and one escape in 32 bytes; data with more escapes just grows the
    // vector.
    out.reserve(out.size() + packet.size() + packet.size() / 32 + 2);
    out.push_back(kSlipEnd);
    for (std::uint8_t b : packet) {
        if (b == kSlipEnd) {
            out.push_back(kSlipEsc);
            out.push_back(kSlipEscEnd);
        } else if (b == kSlipEsc) {
            out.push_back(kSlipEsc);
            out.push_back(kSlipEscEsc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kSlipEnd);
}

// The state lives in members, so a frame may be split across calls at any byte, even between DB
// and the byte it escapes.
std::vector<SlipDecoder::Piece> SlipDecoder::feed(std::span<const std::uint8_t> bytes) {
    std::vector<Piece> out;
    const auto flush_text = [&] {
        if (!text_.empty()) out.push_back(Piece{false, std::exchange(text_, {})});
    };
    for (std::uint8_t b : bytes) {
        if (!in_frame_) {
            if (b == kSlipEnd) {
                flush_text();
                in_frame_ = true;
                // A frame that closed right after a DB, or ran too long, leaves its flag set until
                // here.
                escaped_ = overlong_ = false;
                frame_.clear();
            } else if (text_.size() < kMaxPacket) {
                // Text beyond kMaxPacket bytes is dropped until the next frame begins, which
                // bounds the memory a chatty line can take.
                text_.push_back(b);
            }
            continue;
        }
        // A stream joined in mid-frame rights itself here: the tail passes for text and its
        // closing C0 for an opening one, then the real opening C0 finds frame_ empty and changes
        // nothing.
        if (b == kSlipEnd) {
            // Two ends in a row: the second opens the next frame.
            if (frame_.empty() && !overlong_) continue;
            if (!overlong_) out.push_back(Piece{true, std::exchange(frame_, {})});
            in_frame_ = false;
            frame_.clear();
            continue;
        }
        std::uint8_t v = b;
        if (escaped_) {
            escaped_ = false;
            // DB before any other byte is dropped and that byte kept: DB 41 gives 41. C0 can't get
            // here, as it ends the frame above.
            v = b == kSlipEscEnd ? kSlipEnd : b == kSlipEscEsc ? kSlipEsc : b;
        } else if (b == kSlipEsc) {
            escaped_ = true;
            continue;
        }
        // Counts unescaped bytes: 65,536 still fit, the next one condemns the frame. Since frame_
        // is then empty again, overlong_ is what keeps the rest out until the closing C0.
        if (frame_.size() >= kMaxPacket) {
            overlong_ = true;
            frame_.clear();
        }
        if (!overlong_) frame_.push_back(v);
    }
    return out;  // text after the last frame waits for the next one
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads what put_u32 wrote. Nothing checks the range: the caller makes sure that at + 4 bytes are
// there, as the parsers do with their test for 8 bytes.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 |
           static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// The length field has 16 bits, so `data` may hold at most 65,535 bytes. A SYNC with its 36 bytes
// starts 00 08 24 00, then come the four checksum bytes and the data, 44 bytes in all.
std::vector<std::uint8_t> command_packet(std::uint8_t op, std::span<const std::uint8_t> data,
                                         std::uint32_t checksum) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + data.size());
    out.push_back(0x00);
    out.push_back(op);
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    put_u32(out, checksum);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Response> parse_response(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] != 0x01) return std::nullopt;
    const std::size_t size = packet[2] | static_cast<std::size_t>(packet[3]) << 8;
    // Bytes past the stated length are tolerated and left out, whereas parse_command wants an
    // exact match.
    if (packet.size() < 8 + size) return std::nullopt;
    Response r;
    r.op = packet[1];
    r.value = get_u32(packet, 4);
    // The status bytes stay at the end of the data, because the packet doesn't say whether there
    // are 2 or 4.
    r.data.assign(packet.begin() + 8, packet.begin() + 8 + static_cast<std::ptrdiff_t>(size));
    return r;
}

std::vector<std::uint8_t> response_packet(std::uint8_t op, std::uint32_t value,
                                          std::span<const std::uint8_t> data, bool ok,
                                          std::uint8_t code, std::size_t status_len) {
    std::vector<std::uint8_t> body(data.begin(), data.end());
    body.push_back(ok ? 0 : 1);
    body.push_back(ok ? 0 : code);
    // The two bytes above are the status proper, the rest is zero padding: a failure with code
    // 0x07 and status_len 4 ends in 01 07 00 00. The length field below counts them too.
    body.resize(body.size() + (status_len > 2 ? status_len - 2 : 0), 0);
    std::vector<std::uint8_t> out = {0x01, op, static_cast<std::uint8_t>(body.size()),
                                     static_cast<std::uint8_t>(body.size() >> 8)};
    put_u32(out, value);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<Command> parse_command(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] != 0x00) return std::nullopt;
    const std::size_t size = packet[2] | static_cast<std::size_t>(packet[3]) << 8;
    if (packet.size() != 8 + size) return std::nullopt;
    Command c;
    c.op = packet[1];
    c.checksum = get_u32(packet, 4);
    c.data.assign(packet.begin() + 8, packet.end());
    return c;
}

std::string op_name(std::uint8_t op) {
    switch (op) {
        case kFlashBegin:
            return "FLASH_BEGIN";
        case kFlashData:
            return "FLASH_DATA";
        case kFlashEnd:
            return "FLASH_END";
        case kSync:
            return "SYNC";
        case kWriteReg:
            return "WRITE_REG";
        case kReadReg:
            return "READ_REG";
        case kSpiSetParams:
            return "SPI_SET_PARAMS";
        case kSpiAttach:
            return "SPI_ATTACH";
        case kChangeBaudrate:
            return "CHANGE_BAUDRATE";
        case kFlashDeflBegin:
            return "FLASH_DEFL_BEGIN";
        case kFlashDeflData:
            return "FLASH_DEFL_DATA";
        case kFlashDeflEnd:
            return "FLASH_DEFL_END";
        case kSpiFlashMd5:
            return "SPI_FLASH_MD5";
        case kGetSecurityInfo:
            return "GET_SECURITY_INFO";
        // The value of kFirstStubOnlyOp, which Op leaves out.
        case 0xD0:
            return "ERASE_FLASH";
        default:
            return fmt::format("command 0x{:02X}", op);
    }
}

std::optional<SpiFlashRegs> spi_flash_regs(std::string_view chip) {
    // The ESP32 keeps the older layout; the later chips share one.
    if (chip == "esp32") return SpiFlashRegs{0x3FF42000, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80};
    const auto later = [](std::uint32_t base) {
        // Offsets in the order of the struct's fields, each to be added to the base: w0 of an
        // esp32c6 is at 0x60003000 + 0x58 = 0x60003058.
        return SpiFlashRegs{base, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
    };
    if (chip == "esp32s2") return later(0x3F402000);
    if (chip == "esp32s3" || chip == "esp32c3" || chip == "esp32c2") return later(0x60002000);
    if (chip == "esp32c6" || chip == "esp32h2") return later(0x60003000);
    return std::nullopt;
}

// The capacity is the third byte from the bottom: 0x1640EF has 0x16, so 1 << 22 = 4 MiB. An id
// read as all zeros or all ones falls outside the range and gives nothing.
std::optional<std::uint32_t> flash_size_by_id(std::uint32_t id) {
    const std::uint32_t capacity = (id >> 16) & 0xFF;
    if (capacity < 0x13 || capacity > 0x18) return std::nullopt;
    return 1u << capacity;
}

// For failed responses only: the 0 of a success would read "error 0x00".
std::string code_text(std::uint8_t code) {
    switch (code) {
        case kInvalidMessage:
            return "the message was invalid";
        case kFailedToAct:
            return "it failed to act on the message";
        case kInvalidCrc:
            return "the data's checksum was wrong";
        case kFlashWriteError:
            return "the flash couldn't be written";
        case kFlashReadError:
            return "the flash couldn't be read";
        case kFlashReadLengthError:
            return "the flash read had the wrong length";
        case kDeflateError:
            return "the compressed data couldn't be unpacked";
        default:
            return fmt::format("error 0x{:02X}", code);
    }
}

}  // namespace vantrel::firmware::esp
