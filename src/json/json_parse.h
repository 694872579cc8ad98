// Strict JSON text to a value tree. Written by hand rather than with nlohmann's parser because
// callers need repeated keys reported, a nesting cap, integer and float forms kept apart and
// error texts that say what was found, with line and column.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::json {

enum class RepeatedKeys {
    Reject,    // "duplicate field `key`"
    KeepLast,  // the later value replaces the earlier one
    // KeepLast in the document's own object, Reject in every object inside it (a map of
    // records whose keys may repeat, while each record's members may not).
    KeepLastAtTop,
};

struct ParseOptions {
    // Arrays and objects may nest this many levels minus one; the document counts as level 1,
    // so with 128 an array or object on level 128 fails with "recursion limit exceeded".
    std::size_t depth_limit = 128;
    RepeatedKeys repeated_keys = RepeatedKeys::Reject;
};

// Exactly one JSON value with optional white space (space, tab, line feed, carriage return)
// around it. Integers become unsigned (0 and up) or signed (negative) numbers; numbers with a
// fraction or an exponent, and integers beyond 64 bits, become doubles. Strings must be valid
// UTF-8. Every error text ends with " at line L column C": the line counted from 1 and the
// byte column, counted from 1, of the character where reading stopped (line 1 column 0 for an
// empty text).
Result<Json> parse_json(std::string_view text, const ParseOptions& options = {});

// Bounds for text from outside (the page, a socket, a file).
struct JsonLimits {
    std::size_t max_bytes = 16u << 20;
    std::size_t max_depth = 64;  // arrays and objects nested this deep still read
};

// The failure of a text longer than `at_most` bytes.
std::string json_too_long_text(std::size_t bytes, std::size_t at_most);

// Text to a tree for callers that show failures to people: size and nesting are bounded, the
// last of repeated keys wins, and a failure is a sentence (the parser's text is its cause).
Result<Json> parse_json_text(std::string_view text, JsonLimits limits = {});

// A payload as a value tree (keys sorted), for readers that look into it: pre-written text is
// parsed, and text that does not parse gives null.
Json payload_tree(JsonPayload payload);

}  // namespace vantrel::json
