/*
 * Converts Bluetooth addresses and UUIDs between bytes and text. Both parsers check the length,
 * then give read_hex the offsets where separators must stand; it fills a local value that is
 * returned only on success, so malformed text never yields a partial result.
 */
#include <fmt/format.h>

#include "platform/ble_central.h"

namespace vantrel::platform {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hex byte pairs, with the separator required at each position in `seps`.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out,
              std::initializer_list<std::size_t> seps, char sep) {
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        bool at_sep = false;
        for (auto s : seps) at_sep = at_sep || s == i;
        if (at_sep) {
            if (text[i] != sep) return false;
            ++i;
            continue;
        }
        // Stops before writing past `out`, or reading past the end when a lone digit is left.
        if (byte >= N || i + 1 >= text.size()) return false;
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "1B" gives 1 << 4 | 11, which is 27.
        out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return byte == N;
}

}  // namespace

std::string BleAddress::text() const {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4], bytes[5]);
}

std::optional<BleAddress> BleAddress::parse(std::string_view text) {
    BleAddress a;
    // Six digit pairs and five colons make 17 characters.
    if (text.size() != 17 || !read_hex(text, a.bytes, {2, 5, 8, 11, 14}, ':')) return std::nullopt;
    return a;
}

std::string BleUuid::text() const {
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Here i counts bytes, not characters: the dash before byte 4 lands at text offset 8,
        // where parse expects it.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::optional<BleUuid> BleUuid::parse(std::string_view text) {
    BleUuid u;
    if (text.size() != 36 || !read_hex(text, u.bytes, {8, 13, 18, 23}, '-')) return std::nullopt;
    return u;
}

}  // namespace vantrel::platform
