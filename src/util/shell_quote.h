// Arguments of the command lines shown to the user in the syntax of the Meshtastic
// command-line client, written in POSIX-shell quoting. These only build text; nothing is run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The text unchanged when it is not empty and made only of ASCII letters, digits and
// - _ . , : / + = @ !; otherwise between single quotes, each inner ' written as '\''.
std::string shell_quote(std::string_view text);

// shell_quote of a text without control characters; a text holding one (C0, DEL, C1, U+2028,
// U+2029) or an invalid UTF-8 byte is written in the shell's $'...' form instead, with those
// characters as escapes ($'a\nb', $'\xc2\x85'), so a shown line never breaks in two and the
// shell reads back the very bytes.
std::string shell_quote_one_line(std::string_view text);

// "" for no node, else " --dest !xxxxxxxx"; callers append it directly after "meshtastic".
std::string dest_option_suffix(std::optional<std::uint32_t> node);

}  // namespace vantrel
