// Small text helpers: Unicode white space, case folding, node id text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The 25 code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp) noexcept;

// Trim Unicode white space from UTF-8 text. Invalid bytes are never trimmed.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// Case folding of A-Z / a-z only; every other byte is left as it is.
char ascii_lower(char c) noexcept;
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept;

// Full Unicode case folding of UTF-8 text (ICU's default folding: "GRÜSSE" and "grüße" both
// give "grüsse"), for comparisons that ignore case in every script. Invalid bytes become U+FFFD.
std::string fold_case(std::string_view text);

// A character that would break a shown line or hide in it: C0, DEL, C1, U+2028, U+2029 and the
// format characters (general category Cf: bidirectional overrides and isolates, the zero-width
// space, the byte order mark, the soft hyphen...) but the two joiners, U+200C and U+200D, which
// emoji and many scripts need.
bool breaks_line(char32_t cp) noexcept;

// A character a radio's screen or the page draws as nothing: Unicode white space and blanks,
// the default-ignorable code points (zero-width and format characters, joiners, variation
// selectors, the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0), the controls and format
// characters `breaks_line` names, and the blank Braille pattern U+2800.
bool draws_nothing(char32_t cp) noexcept;

// Whether a text holds at least one character that `draws_nothing` doesn't name; an invalid
// byte counts as seen (it is shown as an escape). The one test of "has a character to see"
// for names, on every road that sets one.
bool shows_a_character(std::string_view text) noexcept;

// How many characters one_line shows of a text by default.
inline constexpr std::size_t kShownChars = 160;

// The one way outside text is shown, in a message line, a log line or a terminal: each
// character that breaks_line names written as \n, \r, \t or \xHH per byte (an invalid byte as
// \xHH too), so an echoed value never splits or hides the line around it, nor steers the
// terminal that prints it; at most `max_chars` characters of that (an escape counts its length,
// and is never split, nor is a character), then "…" where the text was cut. Every value
// from outside that an error or log line names goes through it.
std::string one_line(std::string_view text, std::size_t max_chars = kShownChars);

// A path as a message shows it: as one_line shows it, a NUL character as "\\0".
std::string shown_path(const std::filesystem::path& path);

// one_line between double quotes, with " and \ inside written as \" and \\, so the quotes
// show where the value ends.
std::string quoted_one_line(std::string_view text, std::size_t max_chars = kShownChars);

// Text from the mesh or a radio as a terminal prints it: one_line's escapes, never cut. Every
// such text that a command line prints goes through it.
std::string terminal_text(std::string_view text);

// "!" followed by the node number as eight lower-case hex digits.
std::string node_id_text(std::uint32_t node_num);
// The reverse: exactly "!" and eight hex digits (either case).
std::optional<std::uint32_t> parse_node_id(std::string_view text) noexcept;

}  // namespace vantrel
