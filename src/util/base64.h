// Base64 of RFC 4648: one encoder (standard alphabet, "=" padding) and one decoder core that
// says where and why it stopped, on which each reader builds its own rules and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The URL-safe alphabet ("-" and "_") without "=" padding, as links carry it.
std::string base64_encode_url(std::span<const std::uint8_t> bytes);

// Canonical standard base64 only: padded to a multiple of four, no white space, the unused
// bits of the last symbol zero. The result zeroes its memory, for key material.
Result<SecureBytes> base64_decode(std::string_view text);

namespace base64 {

enum class Alphabet : std::uint8_t {
    Standard,  // "+" and "/"
    UrlSafe,   // "-" and "_"
};

// Why decoding stopped.
struct Fault {
    enum Kind : std::uint8_t {
        None,
        Symbol,      // a character outside the alphabet, or a misplaced "="
        Length,      // a single symbol left in the last group
        LastSymbol,  // the last symbol carries bits that no byte uses
    };
    Kind kind = None;
    unsigned byte = 0;        // Symbol, LastSymbol: the character's byte value
    std::size_t offset = 0;   // Symbol, LastSymbol: its offset, from 0
    std::size_t symbols = 0;  // Length: how many symbols the text holds
};

// The most bytes a text of `size` characters decodes to.
constexpr std::size_t max_decoded_size(std::size_t size) noexcept {
    return size / 4 * 3 + 2;
}

// Decodes `text` into `out`, which has room for max_decoded_size(text.size()) bytes, and sets
// `size` to the bytes written. Padding is optional: one or two "=" may end the text after at
// least two symbols of the last group.
Fault decode_into(std::string_view text, Alphabet alphabet, std::uint8_t* out,
                  std::size_t& size) noexcept;

// The same into a byte vector, which is replaced (and left empty after a fault).
template <class ByteVector>
Fault decode(std::string_view text, Alphabet alphabet, ByteVector& out) {
    out.resize(max_decoded_size(text.size()));
    std::size_t size = 0;
    const Fault fault = decode_into(text, alphabet, out.data(), size);
    out.resize(fault.kind == Fault::None ? size : 0);
    return fault;
}

}  // namespace base64
}  // namespace vantrel
