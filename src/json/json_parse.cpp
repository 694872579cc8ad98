#include "json/json_parse.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/float_text.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace vantrel::json {
namespace {

class Parser {
  public:
    Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

    Result<Json> run() {
        Json root;
        if (!value(root, 0)) return error();
        skip_space();
        if (pos_ < text_.size()) {
            fail_here("trailing characters");
            return error();
        }
        return root;
    }

  private:
    std::string_view text_;
    const ParseOptions& options_;
    std::size_t pos_ = 0;
    const char* message_ = nullptr;
    std::string custom_;  // a message with a variable part (the repeated key)
    std::size_t consumed_ = 0;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // The error names the character at pos_ (counted as read).
    bool fail_here(const char* message) {
        message_ = message;
        consumed_ = pos_ + 1;
        return false;
    }
    bool fail_eof(const char* message) {
        message_ = message;
        consumed_ = text_.size();
        return false;
    }

    Error error() const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < consumed_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        std::string text = message_ != nullptr ? std::string(message_) : custom_;
        text += " at line " + std::to_string(line) + " column " +
                std::to_string(consumed_ - line_start);
        return fail(std::move(text));
    }

    bool value(Json& out, std::size_t depth) {
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing a value");
        switch (peek()) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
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
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail_here("expected value");
        }
    }

    bool ident(std::string_view word) {
        for (char expected : word) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (peek() != expected) return fail_here("expected ident");
            ++pos_;
        }
        return true;
    }

    bool enter(std::size_t depth) {
        if (depth >= options_.depth_limit) return fail_here("recursion limit exceeded");
        ++pos_;  // the opening bracket
        return true;
    }

    bool array(Json& out, std::size_t depth) {
        if (!enter(depth)) return false;
        out = Json::array();
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            Json element;
            if (!value(element, depth)) return false;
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
            if (!at_end() && peek() == ']') return fail_here("trailing comma");
        }
    }

    bool object(Json& out, std::size_t depth) {
        if (!enter(depth)) return false;
        out = Json::object();
        skip_space();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            // A key.
            skip_space();
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (peek() != '"') return fail_here("key must be a string");
            std::string key;
            if (!string(key)) return false;
            const bool repeated = out.contains(key);
            const bool keep_last = options_.repeated_keys == RepeatedKeys::KeepLast ||
                                   (options_.repeated_keys == RepeatedKeys::KeepLastAtTop &&
                                    depth == 1);
            if (repeated && !keep_last) {
                message_ = nullptr;
                custom_ = "duplicate field `" + key + "`";
                consumed_ = pos_;
                return false;
            }
            skip_space();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != ':') return fail_here("expected `:`");
            ++pos_;
            Json member;
            if (!value(member, depth)) return false;
            out[key] = std::move(member);
            // A separator or the end.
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

    // Four hex digits after "\u"; pos_ is at the first of them.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            const auto v = hex_digit_value(peek());
            if (!v) return fail_here("invalid escape");
            out = out * 16 + *v;
            ++pos_;
        }
        return true;
    }

    bool escape(std::string& out) {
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
                return true;
            }
            default:
                return fail_here("invalid escape");
        }
        ++pos_;
        return true;
    }

    bool string(std::string& out) {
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
                return fail_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            std::size_t len = 0;
            if (!utf8::decode_at(text_, pos_, len)) return fail_here("invalid unicode code point");
            out.append(text_.substr(pos_, len));
            pos_ += len;
        }
    }

    bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    bool number(Json& out) {
        const std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!digit_here()) return fail_here("invalid number");
        }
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
            auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (ec == std::errc() && end == digits.data() + digits.size()) {
                if (!negative) {
                    out = magnitude;
                    return true;
                }
                if (magnitude == 0) {
                    out = std::uint64_t{0};
                    return true;
                }
                if (magnitude <= std::uint64_t{1} << 63) {
                    out = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
                    return true;
                }
            }
            // Beyond 64 bits: held as a float.
        }
        double d = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Overflow is refused; a value too small for a double is zero.
            if (!decimal_below_one(literal)) {
                --pos_;
                return fail_here("number out of range");
            }
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != literal.data() + literal.size() ||
                   !std::isfinite(d)) {
            --pos_;
            return fail_here("number out of range");
        }
        out = d;
        return true;
    }
};

}  // namespace

Result<Json> parse_json(std::string_view text, const ParseOptions& options) {
    return Parser(text, options).run();
}

Result<Json> parse_json_text(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes)
        return fail("The JSON text is too long (" + std::to_string(text.size()) +
                    " bytes, at most " + std::to_string(limits.max_bytes) + ").");
    ParseOptions options;
    options.depth_limit = limits.max_depth + 1;
    options.repeated_keys = RepeatedKeys::KeepLast;
    auto tree = parse_json(text, options);
    if (tree) return std::move(*tree);
    const std::string& why = tree.message();
    if (why.find("recursion limit exceeded") != std::string::npos)
        return fail("The JSON text is nested more than " + std::to_string(limits.max_depth) +
                    " levels deep.");
    return fail("The JSON text is not valid.", why);
}

Json payload_tree(JsonPayload payload) {
    if (auto* tree = std::get_if<Json>(&payload)) return std::move(*tree);
    auto parsed = parse_json_text(std::get<JsonText>(payload).text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace vantrel::json
