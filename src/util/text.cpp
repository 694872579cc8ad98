/*
 * Classifies, trims, compares and displays UTF-8 text. Trimming and display walk the text one
 * decoded character at a time and ask the code point predicates what to do with it; invalid bytes
 * stop a trim and are escaped on display. The display functions share one routine and differ in
 * length limit and quote handling. ASCII case helpers and the node id conversions work on bytes
 * alone.
 */
#include "util/text.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/hex.h"
#include "util/utf8.h"

namespace vantrel {

bool is_unicode_space(char32_t cp) noexcept {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len;
        const auto cp = utf8::decode_at(text, pos, len);
        if (!cp || !is_unicode_space(*cp)) break;
        pos += len;
    }
    return text.substr(pos);
}

// Works backwards by finding a candidate start and decoding forwards from it, since UTF-8 can't be
// decoded from its end.
std::string_view trim_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx, so this stops at a lead byte or after four
        // bytes. For U+3000 (E3 80 80) it goes back two steps to E3.
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len;
        const auto cp = utf8::decode_at(text, start, len);
        // The decoded character must end exactly at `end`. In E3 80 80 80 the step back reaches
        // E3, but the character is three bytes long, so the stray last byte stops the trim.
        if (!cp || start + len != end || !is_unicode_space(*cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept {
    return trim_end(trim_start(text));
}

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string node_id_text(std::uint32_t node_num) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(9, '!');
    // Fills from the right: nibble i, counted from the lowest, lands at index 8 - i, and index 0
    // keeps the "!". 0x1a gives "!0000001a", leading zeros included.
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(8 - i)] = kHex[(node_num >> (4 * i)) & 0xF];
    return out;
}

std::optional<std::uint32_t> parse_node_id(std::string_view text) noexcept {
    // The exact length is what demands all eight digits; parse_hex_digits alone would take fewer.
    if (text.size() != 9 || text[0] != '!') return std::nullopt;
    const auto value = parse_hex_digits(text.substr(1), 0xFFFFFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::string fold_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .foldCase(U_FOLD_CASE_DEFAULT)
        .toUTF8String(out);
    return out;
}

bool breaks_line(char32_t cp) noexcept {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
    // The joiners stay: they join emoji (a family, a flag) and letters of many scripts.
    if (cp == 0x200C || cp == 0x200D) return false;
    // U+00AD is the lowest format character, so lower code points skip the ICU lookup.
    return cp >= 0xAD && u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR;
}

// Unlike breaks_line, this also covers the two joiners, through the default-ignorable property.
// U+2800 is named because it is neither white space nor default-ignorable.
bool draws_nothing(char32_t cp) noexcept {
    if (is_unicode_space(cp) || breaks_line(cp) || cp == 0x2800) return true;
    const auto c = static_cast<UChar32>(cp);
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_isblank(c);
}

// Empty text gives false.
bool shows_a_character(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const auto cp = utf8::decode_at(text, i, length);
        i += length;
        if (!cp || !draws_nothing(*cp)) return true;
    }
    return false;
}

namespace {

// Each round yields either `kept`, a view of the original character, or `escape`, and the limit is
// applied to that whole piece before it is appended.
std::string shown(std::string_view text, std::size_t max_chars, bool quoted) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The 4096 cap keeps an unlimited max_chars from reserving for a huge text up front; the 3 is
    // the UTF-8 length of the ellipsis.
    out.reserve(std::min(text.size(), std::min(max_chars, std::size_t{4096})) + 3);
    std::size_t count = 0;  // characters in `out`
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(text, pos, len);
        std::string_view kept;
        std::string_view escape;
        std::string hex;  // the \xNN escapes of bytes that are no character
        // Comes first because quotes and backslashes don't break a line and would otherwise be
        // kept unescaped.
        if (quoted && cp && (*cp == '"' || *cp == '\\')) {
            escape = *cp == '"' ? "\\\"" : "\\\\";
        } else if (cp && !breaks_line(*cp)) {
            kept = text.substr(pos, len);
        } else if (cp && (*cp == '\n' || *cp == '\r' || *cp == '\t')) {
            escape = *cp == '\n' ? "\\n" : *cp == '\r' ? "\\r" : "\\t";
        } else {
            // Escapes the bytes as stored, not the code point: U+0085 is written \xc2\x85.
            for (std::size_t i = 0; i < len; ++i) {
                const auto byte = static_cast<unsigned char>(text[pos + i]);
                hex += "\\x";
                hex += kHex[byte >> 4];
                hex += kHex[byte & 0xF];
            }
            escape = hex;
        }
        // A kept character counts as one whatever its byte length.
        const std::size_t chars = kept.empty() ? escape.size() : 1;
        // `count` never exceeds max_chars, so the subtraction can't wrap. With a limit of 5 and 3
        // used, a four-character \x1b doesn't fit and the ellipsis replaces it and the rest. The
        // ellipsis itself comes on top of the limit, and text that fits exactly gets none.
        if (chars > max_chars - count) {
            out += "\u2026";
            return out;
        }
        count += chars;
        if (kept.empty())
            out += escape;
        else
            out += kept;
        pos += len;
    }
    return out;
}

}  // namespace

std::string one_line(std::string_view text, std::size_t max_chars) {
    return shown(text, max_chars, false);
}

std::string shown_path(const std::filesystem::path& path) {
    std::string out;
    for (char c : path.native()) {
        // Replaced before one_line runs, which would write the byte as \x00. The backslash added
        // here passes through unchanged, as one_line doesn't escape backslashes.
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return one_line(out);
}

std::string quoted_one_line(std::string_view text, std::size_t max_chars) {
    // Appended rather than `"\"" + shown(...)`, which g++ 12 at -O3 takes for an overlapping
    // copy (-Wrestrict, a false positive).
    std::string out = "\"";
    // The surrounding quotes aren't counted in max_chars, so the closing one follows even a cut
    // text.
    out += shown(text, max_chars, true);
    out += '"';
    return out;
}

std::string terminal_text(std::string_view text) {
    return shown(text, std::string::npos, false);
}

}  // namespace vantrel
