/*
 * Checks, repairs, encodes and counts UTF-8 text held in byte strings. Checking and repair both
 * walk the string through decode_at and advance by the length it reports, so they agree on what is
 * valid and where the next sequence starts. No state is kept between calls.
 */
#include "util/utf8.h"

namespace vantrel::utf8 {

// `pos` must be below s.size(), because the first byte is read without a bounds check.
std::optional<char32_t> decode_at(std::string_view s, std::size_t pos, std::size_t& len) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    len = 1;
    if (b0 < 0x80) return b0;
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
    // continuation bytes, leaving `len` at 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return std::nullopt;
    }
    for (int i = 1; i <= need; ++i) {
        const std::size_t at = pos + static_cast<std::size_t>(i);
        if (at >= s.size()) return std::nullopt;
        const unsigned char b = byte(at);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        // Counts only accepted bytes, so E2 82 41 fails with `len` 2 and the 41 is then decoded by
        // itself.
        len = static_cast<std::size_t>(i) + 1;
    }
    return cp;
}

std::optional<std::size_t> first_invalid(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Fast path over ASCII.
        while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
        if (pos == s.size()) break;
        std::size_t len;
        if (!decode_at(s, pos, len)) return pos;
        pos += len;
    }
    return std::nullopt;
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    // Only a starting size: one invalid byte grows to the three of kReplacement.
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t len;
        if (decode_at(s, pos, len)) {
            out.append(s.substr(pos, len));
        } else {
            out.append(kReplacement);
        }
        // `len` is at least 1 even on failure, so the loop always ends.
        pos += len;
    }
    return out;
}

// The shortest form is chosen by range, so U+20AC takes the three-byte branch and gives E2 82 AC.
// The output is valid UTF-8 only if `cp` is.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Counts code points: a letter followed by a combining accent counts two.
std::size_t character_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vantrel::utf8
