// The strict JSON reader's lexer: white space, literals, strings and numbers with the error
// texts and line/column positions of the strict parser, the value-tree builder, and a skipper.
// parse_json builds on it; so do readers that fill records straight from the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "json/json_parse.h"
#include "util/result.h"

namespace vantrel::json {

class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    void skip_space();

    // Each records the error and returns false. fail_here names the character at the cursor,
    // fail_read the one just read, fail_eof the end of the text.
    bool fail_here(std::string message);
    bool fail_read(std::string message);
    bool fail_eof(std::string message);
    // The recorded message with " at line L column C".
    Error error() const;

    // The rest of a literal word ("true", "false", "null") starting at the cursor.
    bool ident(std::string_view word);
    // A string starting at its opening quote; escapes resolved, UTF-8 checked.
    bool string(std::string& out);

    struct Number {
        enum class Kind : std::uint8_t { unsigned_int, negative_int, floating };
        Kind kind = Kind::unsigned_int;
        std::uint64_t u = 0;  // unsigned_int
        std::int64_t i = 0;   // negative_int
        double d = 0;         // floating: a fraction, an exponent, or beyond 64 bits
    };
    // A number starting at its first character ("-" or a digit).
    bool number(Number& out);

    // One value as a tree; containers enter level depth + 1, and one on level
    // options.depth_limit fails with "recursion limit exceeded".
    bool tree(Json& out, std::size_t depth, const ParseOptions& options);
    // Passes over one well-formed value without building it and without recursion, under the
    // same nesting rule as tree; SIZE_MAX as the limit passes any depth, with one bit of memory
    // per open bracket.
    bool skip(std::size_t depth, std::size_t depth_limit);

  private:
    bool array(Json& out, std::size_t depth, const ParseOptions& options);
    bool object(Json& out, std::size_t depth, const ParseOptions& options);
    bool hex4(std::uint32_t& out);
    bool escape(std::string& out);
    bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string message_;
    std::size_t consumed_ = 0;
};

}  // namespace vantrel::json
