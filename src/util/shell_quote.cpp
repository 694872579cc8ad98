/*
 * Quotes text for a shell command line in the lightest form that holds it: bare, single-quoted, or
 * $'...' when a character would break the line. The one-line form scans first and falls back to
 * plain quoting when it finds nothing to escape.
 */
#include "util/shell_quote.h"

#include "util/text.h"
#include "util/utf8.h"

namespace vantrel {

namespace {

bool safe_char(char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.,:/+=@!").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    // Empty text must be quoted, as '' is the only way it stays an argument.
    bool bare = !text.empty();
    for (char c : text) bare = bare && safe_char(c);
    if (bare) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string shell_quote_one_line(std::string_view text) {
    bool plain = true;
    for (std::size_t pos = 0; pos < text.size() && plain;) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(text, pos, len);
        plain = cp && !breaks_line(*cp);
        pos += len;
    }
    if (plain) return shell_quote(text);
    // $'...' takes one_line's escapes as they are; only its own quote and backslash need one.
    // A command line is shown whole, however long.
    std::string quoted;
    quoted.reserve(text.size() + 8);
    for (const char c : text) {
        // This must come before one_line, which leaves backslashes alone; done afterwards, it
        // would double the backslashes of the escapes that one_line adds.
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return "$'" + one_line(quoted, std::string::npos) + "'";
}

std::string dest_option_suffix(std::optional<std::uint32_t> node) {
    if (!node) return {};
    // "!" and hex digits are all in safe_char's set, so the id comes out unquoted.
    return " --dest " + shell_quote(node_id_text(*node));
}

}  // namespace vantrel
