/*
 * Encodes bytes as Base64 and decodes them back. One loop, decode_into, does all the decoding and
 * reports where it stopped; base64_decode reaches it through the header's decode template and adds
 * a stricter length rule. The encoder writes only the standard alphabet, and base64_encode_url
 * rewrites that output instead of encoding on its own.
 */
#include "util/base64.h"

namespace vantrel {
namespace base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only the values 62 and 63 depend on the alphabet, so "-" is refused in standard text and "+" in
// URL-safe text.
int symbol_value(char c, Alphabet alphabet) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool url = alphabet == Alphabet::UrlSafe;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

}  // namespace

// Writes without a bounds check, so the caller must size `out` first. After a fault, `out` and
// `size` may still hold the groups decoded before it; the decode template then empties its vector.
Fault decode_into(std::string_view text, Alphabet alphabet, std::uint8_t* out,
                  std::size_t& size) noexcept {
    size = 0;
    std::uint32_t acc = 0;
    int in_group = 0;
    std::size_t symbols = 0;
    std::size_t last_offset = 0;
    int last_value = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '=') {
            const std::string_view rest = text.substr(k);
            const bool only_padding = rest.find_first_not_of('=') == std::string_view::npos;
            // Padding needn't match the group: "QUI==" passes here, though one "=" would do.
            // base64_decode refuses it because its length is 5.
            if (!only_padding || rest.size() > 2 || in_group < 2) return {Fault::Symbol, '=', k, 0};
            break;
        }
        const int v = symbol_value(c, alphabet);
        if (v < 0) return {Fault::Symbol, static_cast<unsigned char>(c), k, 0};
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        ++symbols;
        last_offset = k;
        last_value = v;
        if (++in_group == 4) {
            // Four symbols give 24 bits, so the shifts take the high, middle and low byte; the
            // casts drop the bits above each.
            out[size++] = static_cast<std::uint8_t>(acc >> 16);
            out[size++] = static_cast<std::uint8_t>(acc >> 8);
            out[size++] = static_cast<std::uint8_t>(acc);
            acc = 0;
            in_group = 0;
        }
    }
    const auto last_byte = static_cast<unsigned char>(text.empty() ? 0 : text[last_offset]);
    switch (in_group) {
        case 1:
            return {Fault::Length, 0, 0, symbols};
        case 2:
            // Two symbols carry 12 bits for one byte, so the low 4 must be zero. "QQ" is 16, 16:
            // acc is 1040, and 1040 >> 4 is 65, "A". "QR" ends in 17 and is refused.
            if ((last_value & 0xF) != 0) return {Fault::LastSymbol, last_byte, last_offset, 0};
            out[size++] = static_cast<std::uint8_t>(acc >> 4);
            break;
        case 3:
            // Three symbols carry 18 bits for two bytes, which leaves 2 that must be zero.
            if ((last_value & 0x3) != 0) return {Fault::LastSymbol, last_byte, last_offset, 0};
            out[size++] = static_cast<std::uint8_t>(acc >> 10);
            out[size++] = static_cast<std::uint8_t>(acc >> 2);
            break;
        default:
            break;
    }
    return {};
}

}  // namespace base64

std::string base64_encode(std::span<const std::uint8_t> b) {
    const char* const alphabet = base64::kStandard;
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes reserve 8.
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    if (const std::size_t rest = b.size() - i; rest > 0) {
        // An absent byte counts as zero, so the last symbol's unused bits are zero, as decode_into
        // demands.
        const std::uint32_t n =
            (std::uint32_t{b[i]} << 16) | (rest == 2 ? std::uint32_t{b[i + 1]} << 8 : 0);
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_encode_url(std::span<const std::uint8_t> bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

Result<SecureBytes> base64_decode(std::string_view text) {
    // With the length a multiple of four, the core's padding rule leaves only canonical text.
    if (text.size() % 4 != 0) return fail("The text isn't valid Base64");
    SecureBytes out;
    // Empty text gets here and succeeds with no bytes.
    if (base64::decode(text, base64::Alphabet::Standard, out).kind != base64::Fault::None)
        return fail("The text isn't valid Base64");
    return out;
}

}  // namespace vantrel
