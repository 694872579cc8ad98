/*
 * Parses JSON from a text through one shared position, either into a tree or only past a value.
 * tree picks a reader by the value's first character and recurses through array and object, while
 * skip checks the same grammar in a loop with its own stack; both use string, number and ident for
 * the scalars. A reader that fails stores a message and a count of consumed bytes and returns
 * false, its callers pass that false straight up, and error turns the count into a line and
 * column. Text after the value is left to the caller.
 */
#include "json/json_cursor.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/float_text.h"
#include "util/hex.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::json {

void JsonCursor::skip_space() {
    while (!at_end()) {
        const char c = peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// For a fault at the character under pos_: that character is counted as consumed, so the reported
// column is its own, counted from 1.
bool JsonCursor::fail_here(std::string message) {
    message_ = std::move(message);
    consumed_ = pos_ + 1;
    return false;
}

// For a fault in something already read, such as a repeated key: the column is that of the last
// character consumed.
bool JsonCursor::fail_read(std::string message) {
    message_ = std::move(message);
    consumed_ = pos_;
    return false;
}

// For a text that ends too early: the place reported is the end of the whole text.
bool JsonCursor::fail_eof(std::string message) {
    message_ = std::move(message);
    consumed_ = text_.size();
    return false;
}

Error JsonCursor::error() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fail(message_ + " at line " + std::to_string(line) + " column " +
                std::to_string(consumed_ - line_start));
}

// A text that stops inside the word, such as "tru", is an end-of-text error, while a wrong letter
// is an error at that letter. What follows the word isn't looked at: in "truex" the x is left for
// the caller to refuse.
bool JsonCursor::ident(std::string_view word) {
    for (char expected : word) {
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (peek() != expected) return fail_here("expected ident");
        ++pos_;
    }
    return true;
}

// depth is the number of containers already open around this value; array and object get it with
// their own level added. On failure `out` may already hold a value or a partly filled container,
// so it must be used only when true is returned.
bool JsonCursor::tree(Json& out, std::size_t depth, const ParseOptions& options) {
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a value");
    switch (peek()) {
        case '{':
            return object(out, depth + 1, options);
        case '[':
            return array(out, depth + 1, options);
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't':
            out = true;
            return ident("true");
        case 'f':
            out = false;
            return ident("false");
        case 'n':
            out = nullptr;
            return ident("null");
        default: {
            if (peek() != '-' && !digit_here()) return fail_here("expected value");
            Number n;
            if (!number(n)) return false;
            // The three kinds stay apart in the tree: unsigned, signed and floating numbers are
            // stored as different JSON number types.
            switch (n.kind) {
                case Number::Kind::unsigned_int:
                    out = n.u;
                    break;
                case Number::Kind::negative_int:
                    out = n.i;
                    break;
                case Number::Kind::floating:
                    out = n.d;
                    break;
            }
            return true;
        }
    }
}

bool JsonCursor::array(Json& out, std::size_t depth, const ParseOptions& options) {
    // Checked before the bracket is consumed, so the error points at it, and before any deeper
    // call, so the limit also bounds the recursion. Starting from depth 0 with a limit of 3, two
    // nested containers are read and the third is refused.
    if (depth >= options.depth_limit) return fail_here("recursion limit exceeded");
    ++pos_;  // the opening bracket
    out = Json::array();
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
        ++pos_;
        return true;
    }
    for (;;) {
        Json element;
        if (!tree(element, depth, options)) return false;
        out.push_back(std::move(element));
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        if (peek() != ',') return fail_here("expected `,` or `]`");
        ++pos_;
        skip_space();
        // Caught here so that "[1,]" is called a trailing comma; the next tree call would only say
        // "expected value". If the text ends after the comma, that call reports the end.
        if (!at_end() && peek() == ']') return fail_here("trailing comma");
    }
}

bool JsonCursor::object(Json& out, std::size_t depth, const ParseOptions& options) {
    if (depth >= options.depth_limit) return fail_here("recursion limit exceeded");
    ++pos_;  // the opening brace
    out = Json::object();
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
        ++pos_;
        return true;
    }
    for (;;) {
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (peek() != '"') return fail_here("key must be a string");
        std::string key;
        if (!string(key)) return false;
        // The repeat is looked for before the value is read, so a refused key is reported at its
        // closing quote. KeepLastAtTop allows repeats only at depth 1, the outermost object when
        // parsing starts at depth 0; an object nested inside it still refuses them.
        const bool repeated = out.contains(key);
        const bool keep_last = options.repeated_keys == RepeatedKeys::KeepLast ||
                               (options.repeated_keys == RepeatedKeys::KeepLastAtTop && depth == 1);
        if (repeated && !keep_last) return fail_read("duplicate field `" + one_line(key) + "`");
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() != ':') return fail_here("expected `:`");
        ++pos_;
        Json member;
        if (!tree(member, depth, options)) return false;
        // Assigning by key overwrites an earlier member, so where repeats are allowed
        // {"a":1,"a":2} ends up with 2.
        out[key] = std::move(member);
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        if (peek() != ',') return fail_here("expected `,` or `}`");
        ++pos_;
        skip_space();
        if (!at_end() && peek() == '}') return fail_here("trailing comma");
    }
}

// Moves past one value without building it. Open containers live in a vector instead of on the
// call stack, so deep nesting can't exhaust the stack. Strings and numbers are still fully
// checked, but repeated keys aren't noticed, since no key is kept. expect_value tells whether the
// next turn must read a value or deal with what follows one.
bool JsonCursor::skip(std::size_t depth, std::size_t depth_limit) {
    // One entry per open container: true for an object. Bounded by the nesting rule, or with no
    // limit by the text's length, at one bit per open bracket.
    std::vector<bool> open;
    std::string scratch;
    bool expect_value = true;
    for (;;) {
        if (expect_value) {
            skip_space();
            if (at_end()) return fail_eof("EOF while parsing a value");
            const char c = peek();
            if (c == '[' || c == '{') {
                // The new container's depth, worked out as tree does it, so both refuse the same
                // nesting for the same limit and starting depth.
                if (depth + open.size() + 1 >= depth_limit)
                    return fail_here("recursion limit exceeded");
                ++pos_;
                open.push_back(c == '{');
                skip_space();
                if (at_end())
                    return fail_eof(c == '{' ? "EOF while parsing an object"
                                             : "EOF while parsing a list");
                // An empty container is a finished value at once. Otherwise expect_value stays
                // true, and the next turn reads the first element, or the first member's value
                // once its key and colon are consumed below.
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    open.pop_back();
                    expect_value = false;
                } else if (c == '{') {
                    // The first key, then its value.
                    if (peek() != '"') return fail_here("key must be a string");
                    scratch.clear();
                    if (!string(scratch)) return false;
                    skip_space();
                    if (at_end()) return fail_eof("EOF while parsing an object");
                    if (peek() != ':') return fail_here("expected `:`");
                    ++pos_;
                }
                continue;
            }
            if (c == '"') {
                scratch.clear();
                if (!string(scratch)) return false;
            } else if (c == 't') {
                if (!ident("true")) return false;
            } else if (c == 'f') {
                if (!ident("false")) return false;
            } else if (c == 'n') {
                if (!ident("null")) return false;
            } else if (c == '-' || digit_here()) {
                Number n;
                if (!number(n)) return false;
            } else {
                return fail_here("expected value");
            }
            expect_value = false;
            continue;
        }
        // After a value: the end of the skipped value, or a separator in its container.
        if (open.empty()) return true;
        // With nothing open the function has already returned, leaving pos_ right after the value
        // and any space behind it unread.
        const bool object = open.back();
        skip_space();
        if (at_end())
            return fail_eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
        const char close = object ? '}' : ']';
        if (peek() == close) {
            ++pos_;
            // The closed container is itself a finished value of the one around it, so
            // expect_value stays false. In "[[1]]" the two brackets are popped on two successive
            // turns, and the turn after that finds the stack empty and returns.
            open.pop_back();
            continue;
        }
        if (peek() != ',') return fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_space();
        if (!at_end() && peek() == close) return fail_here("trailing comma");
        // A member's key and colon are consumed here, so the value branch above never has to tell
        // objects from arrays.
        if (object) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (peek() != '"') return fail_here("key must be a string");
            scratch.clear();
            if (!string(scratch)) return false;
            skip_space();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != ':') return fail_here("expected `:`");
            ++pos_;
        }
        expect_value = true;
    }
}

// Four hex digits after "\u"; pos_ is at the first of them.
bool JsonCursor::hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail_eof("EOF while parsing a string");
        const auto v = hex_digit_value(peek());
        if (!v) return fail_here("invalid escape");
        // Each digit shifts the earlier ones up by four bits: "00e9" gives 0xE9, and four digits
        // reach at most 0xFFFF.
        out = out * 16 + *v;
        ++pos_;
    }
    return true;
}

bool JsonCursor::escape(std::string& out) {
    // pos_ is at the character after the backslash.
    if (at_end()) return fail_eof("EOF while parsing a string");
    const char c = peek();
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            ++pos_;
            std::uint32_t unit;
            if (!hex4(unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // hex4 has moved past the last digit; stepping back makes the error point at that
                // digit.
                --pos_;
                return fail_here("lone leading surrogate in hex escape");
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (at_end()) return fail_eof("EOF while parsing a string");
                if (peek() != '\\') return fail_here("unexpected end of hex escape");
                ++pos_;
                if (at_end()) return fail_eof("EOF while parsing a string");
                if (peek() != 'u') return fail_here("unexpected end of hex escape");
                ++pos_;
                std::uint32_t low;
                if (!hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) {
                    --pos_;
                    return fail_here("lone leading surrogate in hex escape");
                }
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8::append(out, static_cast<char32_t>(unit));
            // Returns without the step below, because hex4 already left pos_ after the digits; the
            // one-letter escapes still have their letter to consume.
            return true;
        }
        default:
            return fail_here("invalid escape");
    }
    ++pos_;
    return true;
}

// Expects pos_ at the opening quote, which callers check. The text is appended to `out`, not
// assigned, which is why skip clears its scratch string before each call.
bool JsonCursor::string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
        if (at_end()) return fail_eof("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c == '\\') {
            ++pos_;
            if (!escape(out)) return false;
            continue;
        }
        if (c < 0x20)
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80) {
            // The run of plain characters in one go.
            std::size_t run = pos_ + 1;
            // The run stops at whatever needs a closer look: a quote, a backslash, a control
            // character or a byte of a multi-byte character.
            while (run < text_.size()) {
                const auto b = static_cast<unsigned char>(text_[run]);
                if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
                ++run;
            }
            out.append(text_.substr(pos_, run - pos_));
            pos_ = run;
            continue;
        }
        std::size_t len = 0;
        // Bytes from 0x80 up are copied only as a whole decoded character, so malformed UTF-8 is
        // refused and never reaches `out`.
        if (!utf8::decode_at(text_, pos_, len)) return fail_here("invalid unicode code point");
        out.append(text_.substr(pos_, len));
        pos_ += len;
    }
}

// Expects pos_ at a minus sign or a digit. The grammar is checked by hand first and the literal
// converted afterwards, so the conversion only sees well-formed numbers.
bool JsonCursor::number(Number& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (!digit_here()) return fail_here("invalid number");
    }
    // A leading zero must stand alone before any fraction or exponent: "0" and "0.5" pass, "01" is
    // refused at the 1.
    if (peek() == '0') {
        ++pos_;
        if (digit_here()) return fail_here("invalid number");
    } else {
        while (digit_here()) ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
        is_float = true;
        ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (!digit_here()) return fail_here("invalid number");
        while (digit_here()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (!digit_here()) return fail_here("invalid number");
        while (digit_here()) ++pos_;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (!is_float) {
        const std::string_view digits = literal.substr(negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            // "-0" has magnitude 0 and becomes the unsigned integer 0; only a form with a fraction
            // or exponent, such as "-0.0", keeps the sign, as a float.
            if (!negative || magnitude == 0) {
                out.kind = Number::Kind::unsigned_int;
                out.u = magnitude;
                return true;
            }
            // The magnitude may be 2^63 itself, since the lowest 64-bit integer is -2^63. Negating
            // while still unsigned avoids signed overflow: for 5 it gives 2^64 - 5, which converts
            // to -5.
            if (magnitude <= std::uint64_t{1} << 63) {
                out.kind = Number::Kind::negative_int;
                out.i = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
                return true;
            }
        }
        // Beyond 64 bits: held as a float.
    }
    // Reached by literals with a fraction or exponent and by integers that fit neither type, such
    // as 18446744073709551616, which may lose digits as a double.
    double d = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    // from_chars gives this same error for too large and too small values and leaves d unchanged,
    // so the literal itself has to tell them apart: 1e400 is refused, 1e-400 becomes zero.
    if (ec == std::errc::result_out_of_range) {
        // Overflow is refused; a value too small for a double is zero.
        if (!decimal_below_one(literal)) {
            // pos_ is already past the literal; stepping back puts the error on its last
            // character.
            --pos_;
            return fail_here("number out of range");
        }
        d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != literal.data() + literal.size() || !std::isfinite(d)) {
        --pos_;
        return fail_here("number out of range");
    }
    out.kind = Number::Kind::floating;
    out.d = d;
    return true;
}

}  // namespace vantrel::json
