// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::utf8 {

// Offset of the first byte that does not start a valid sequence, or nullopt when all is valid.
std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept;
inline bool valid(std::string_view bytes) noexcept {
    return !first_invalid(bytes);
}

// Valid text unchanged; every maximal invalid subpart becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes one code point at `pos` of valid or invalid input. On success sets `len` to the
// sequence length; on failure returns nullopt with `len` the length of the maximal invalid
// subpart (at least 1).
std::optional<char32_t> decode_at(std::string_view bytes, std::size_t pos,
                                  std::size_t& len) noexcept;

void append(std::string& out, char32_t cp);

// Characters of valid UTF-8 text: every byte that is not a continuation byte counts one.
std::size_t character_count(std::string_view text) noexcept;

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace vantrel::utf8
