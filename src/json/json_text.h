// The one JSON text writer of the program: escaping (invalid UTF-8 becomes U+FFFD), the number
// layouts, compact and indented objects and arrays, and value trees written as text. Nothing
// else in the program turns JSON into text; nlohmann's dump is never used for output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace vantrel::json {

enum class JsonStyle : std::uint8_t {
    Compact,   // no white space
    Indented,  // a line per member, two spaces per level, ": " after keys
};

// --- single values appended to a buffer ---

// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other controls as
// \u00xx, everything else (including "/" and non-ASCII) as itself; invalid UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view text);
void append_u32(std::string& out, std::uint32_t value);
void append_i32(std::string& out, std::int32_t value);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
// A 32-bit float in the text layout: shortest f32 digits, plain for exponents -6..12 with ".0"
// after whole values, otherwise "1e+13"/"1.5e-7"; null when not finite.
void append_f32(std::string& out, float value);
// A 64-bit float in the value-tree layout: shortest f64 digits, plain for exponents -5..15 with
// ".0" after whole values, otherwise as above; null when not finite.
void append_f64(std::string& out, double value);

std::string f64_text(double value);

// --- the streaming writer ---

// Appends one JSON value to a caller's buffer. Commas, colons and (indented) line breaks are
// placed by the writer; an object or array without members stays {} or [].
class JsonWriter {
  public:
    explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact);

    std::string& buffer() { return out_; }
    JsonStyle style() const { return style_; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; the value follows with one of the calls below.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void u32(std::uint32_t value);
    void i32(std::int32_t value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void f32(float value);   // text layout
    void f64(double value);  // value-tree layout
    void string(std::string_view text);

    // The writer's place; restoring it drops everything written since, so a writer that fails
    // half-way leaves the text as it was.
    struct Mark {
        std::size_t size;
        std::size_t depth;
        char has_members;
        bool after_key;
    };
    Mark mark() const;
    void restore(const Mark& mark);

  private:
    void before_value();
    void newline(std::size_t depth);

    std::string& out_;
    JsonStyle style_;
    std::vector<char> open_;  // per open container: whether it has members yet
    bool after_key_ = false;
};

// --- member operations: key and value of one member of the object being written ---

void json_write_str_field(JsonWriter& w, std::string_view key, std::string_view value);
void json_write_i32_field(JsonWriter& w, std::string_view key, std::int32_t value);
void json_write_u32_field(JsonWriter& w, std::string_view key, std::uint32_t value);
void json_write_i64_field(JsonWriter& w, std::string_view key, std::int64_t value);
void json_write_f32_field(JsonWriter& w, std::string_view key, float value);
void json_write_bool_field(JsonWriter& w, std::string_view key, bool value);
// true, false, or null for an absent value.
void json_write_opt_bool_field(JsonWriter& w, std::string_view key, std::optional<bool> value);
// The text, or null for an absent value.
void json_write_opt_str_field(JsonWriter& w, std::string_view key,
                              const std::optional<std::string>& value);
// The number in its layout, or null for an absent value (a float that is not finite is null
// too, as in the writer).
void json_write_opt_u32_field(JsonWriter& w, std::string_view key,
                              std::optional<std::uint32_t> value);
void json_write_opt_i32_field(JsonWriter& w, std::string_view key,
                              std::optional<std::int32_t> value);
void json_write_opt_i64_field(JsonWriter& w, std::string_view key,
                              std::optional<std::int64_t> value);
void json_write_opt_f32_field(JsonWriter& w, std::string_view key, std::optional<float> value);
void json_write_opt_f64_field(JsonWriter& w, std::string_view key, std::optional<double> value);
// Arrays, written where a value is due (after a key, or as an array element).
void json_write_string_array(JsonWriter& w, std::span<const std::string> values);
void json_write_u32_array(JsonWriter& w, std::span<const std::uint32_t> values);

// The JSON array text of `items`, each element written by `write_item(w, item)`.
template <class Items, class WriteItem>
std::string json_array_text(const Items& items, WriteItem&& write_item) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const auto& item : items) write_item(w, item);
    w.end_array();
    return out;
}

// --- value trees as text ---

// Writes a value tree where a value is due: object keys in the tree's byte order, floats in the
// value-tree layout, non-finite floats as null. Iterative, so nesting depth costs no stack.
void write_json_value(JsonWriter& w, const Json& value);
std::string json_to_text(const Json& value, JsonStyle style = JsonStyle::Compact);

// A payload as compact text: pre-written text as it stands, a tree through the writer.
std::string payload_text(const JsonPayload& payload);
std::string payload_text(JsonPayload&& payload);

// Restores a buffer to its length at construction unless dismissed: a writer that fails leaves
// no partial text behind.
class BufferRollback {
  public:
    explicit BufferRollback(std::string& out) : out_(out), size_(out.size()) {}
    ~BufferRollback() {
        if (!dismissed_) out_.resize(size_);
    }
    BufferRollback(const BufferRollback&) = delete;
    BufferRollback& operator=(const BufferRollback&) = delete;
    void dismiss() { dismissed_ = true; }

  private:
    std::string& out_;
    std::size_t size_;
    bool dismissed_ = false;
};

}  // namespace vantrel::json
