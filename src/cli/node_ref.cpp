/*
 * Reads one node reference as a 32-bit number. A prefix settles how the rest is read, with no
 * second try; text without one is taken as decimal first, then as hexadecimal.
 */
#include "cli/node_ref.h"

#include <optional>
#include <string>

#include "util/hex.h"
#include "util/int_text.h"
#include "util/text.h"

namespace vantrel::cli {

namespace {

// An optional "+", then at least one hex digit (leading zeros allowed), fitting in 32 bits.
std::optional<std::uint32_t> read_hex_u32(std::string_view t) noexcept {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const auto value = parse_hex_digits(t, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

Result<std::uint32_t> parse_destination(std::string_view text) {
    const std::string_view t = trim(text);
    std::optional<std::uint32_t> node;
    if (t == "^all") {
        node = kBroadcastNode;
    } else if (t.starts_with("!")) {
        node = read_hex_u32(t.substr(1));
    } else if (t.starts_with("0x")) {
        node = read_hex_u32(t.substr(2));
    } else if (auto decimal = parse_u32(t)) {
        node = *decimal;
    } else if (t.size() == 8) {
        // Reached only when the text isn't decimal: 12345678 stays that decimal number, while
        // a3f2c19e comes here and gives 2750595486. Bare hexadecimal of another length is refused.
        node = read_hex_u32(t);
    }
    if (!node) return fail(one_line(t) + " isn't a node ID (like !a3f2c19e)");
    return *node;
}

}  // namespace vantrel::cli
