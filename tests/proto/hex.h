// Hex text for protocol test tables: "0A 05 ..." (spaces optional) to bytes and back.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proto::test {

// Converts hex text to bytes and back for test tables. from_hex keeps the first digit of a pair in
// high, where -1 means none is pending, so spaces are skipped even inside a pair. A character that
// is neither hex digit nor space throws std::invalid_argument, as does a digit left over at the
// end. What to_hex writes, from_hex reads back.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            throw std::invalid_argument("bad hex text");
        if (high < 0) {
            high = v;
        } else {
            // For "0A", high is 0 and v is 10, giving 0 * 16 + 10 = 10.
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

// Upper-case hex, one space between bytes.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace vantrel::proto::test
