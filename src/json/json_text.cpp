/*
 * Writes JSON text into a caller's string, from single values up to whole trees. The append
 * functions format one value each; JsonWriter calls them after placing the comma, line break or
 * colon that is due. It does so from one flag per open container and a flag for a key still
 * waiting for its value, so calls must come in document order: key, then value, inside an open
 * object. Trees are walked with an explicit stack that drives the same writer.
 */
#include "json/json_text.h"

#include <charconv>
#include <cmath>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/float_text.h"
#include "util/utf8.h"

namespace vantrel::json {
namespace {

// The layouts differ in where exponents begin: 1e13 is written with an exponent as a 32-bit float
// but plain as a 64-bit one, and 1e-6 the other way round.
constexpr FloatLayout kTextLayout{-6, 12, true, true};
constexpr FloatLayout kTreeLayout{-5, 15, true, true};

template <class T>
void append_integer(std::string& out, T value) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room. It writes no terminator; r.ptr marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

template <class F>
void append_float(std::string& out, F value, const FloatLayout& layout) {
    // JSON has no notation for NaN or infinity, so they are settled before any digits are
    // formatted.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[kFloatTextMax];
    out.append(buf, format_shortest(buf, value, layout));
}

}  // namespace

// Alternates between copying a run of plain bytes and handling the one byte or UTF-8 sequence that
// ended the run.
void append_string(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Copy the run of characters that stand for themselves in one go.
        std::size_t run = pos;
        while (run < s.size()) {
            // Where char is signed, bytes from 0x80 up would be negative and count as control
            // characters without this cast.
            const auto b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
            ++run;
        }
        out.append(s.data() + pos, run - pos);
        pos = run;
        if (pos == s.size()) break;
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b >= 0x80) {
            std::size_t len;
            // len is used on both paths: after a failed decode it says how many bytes the one
            // replacement stands for.
            if (utf8::decode_at(s, pos, len))
                out.append(s.data() + pos, len);
            else
                out.append(utf8::kReplacement);
            pos += len;
            continue;
        }
        out.push_back('\\');
        switch (b) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\b':
                out.push_back('b');
                break;
            case '\t':
                out.push_back('t');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\r':
                out.push_back('r');
                break;
            default:
                out.append("u00");
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 15]);
        }
        ++pos;
    }
    out.push_back('"');
}

void append_u32(std::string& out, std::uint32_t v) {
    append_integer(out, v);
}
void append_i32(std::string& out, std::int32_t v) {
    append_integer(out, v);
}
void append_u64(std::string& out, std::uint64_t v) {
    append_integer(out, v);
}
void append_i64(std::string& out, std::int64_t v) {
    append_integer(out, v);
}
void append_f32(std::string& out, float v) {
    append_float(out, v, kTextLayout);
}
void append_f64(std::string& out, double v) {
    append_float(out, v, kTreeLayout);
}

std::string f64_text(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

// --- JsonWriter ---

JsonWriter::JsonWriter(std::string& out, JsonStyle style) : out_(out), style_(style) {
    // Room for 16 levels up front; deeper nesting still works and just reallocates.
    open_.reserve(16);
}

void JsonWriter::newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

// Every value and every opening bracket passes through here first. In [1,2] the flag is 0 before
// the 1, so no comma is written, and 1 before the 2, so one is.
void JsonWriter::before_value() {
    // key() has already written the comma, line break and colon for this value, so only the flag
    // is cleared.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (open_.empty()) return;  // a top-level value
    // An array element.
    if (open_.back()) out_.push_back(',');
    open_.back() = 1;
    if (style_ == JsonStyle::Indented) newline(open_.size());
}

// Needs an open object, since it reads the innermost flag without testing for an empty stack. The
// separator goes before the key, which is why the value after it adds none.
void JsonWriter::key(std::string_view name) {
    if (open_.back()) out_.push_back(',');
    open_.back() = 1;
    if (style_ == JsonStyle::Indented) newline(open_.size());
    append_string(out_, name);
    out_.push_back(':');
    if (style_ == JsonStyle::Indented) out_.push_back(' ');
    after_key_ = true;
}

void JsonWriter::begin_object() {
    // Must run before the push, so that the comma and the member flag belong to the enclosing
    // container and not to the new one.
    before_value();
    out_.push_back('{');
    open_.push_back(0);
}

void JsonWriter::end_object() {
    const bool members = open_.back();
    open_.pop_back();
    // The level is popped first, so the closing bracket is indented like the line that opened it.
    // Without members there is no line break, which keeps {} and [] together.
    if (members && style_ == JsonStyle::Indented) newline(open_.size());
    out_.push_back('}');
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    open_.push_back(0);
}

void JsonWriter::end_array() {
    const bool members = open_.back();
    open_.pop_back();
    if (members && style_ == JsonStyle::Indented) newline(open_.size());
    out_.push_back(']');
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}
void JsonWriter::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
}
void JsonWriter::u32(std::uint32_t v) {
    before_value();
    append_u32(out_, v);
}
void JsonWriter::i32(std::int32_t v) {
    before_value();
    append_i32(out_, v);
}
void JsonWriter::u64(std::uint64_t v) {
    before_value();
    append_u64(out_, v);
}
void JsonWriter::i64(std::int64_t v) {
    before_value();
    append_i64(out_, v);
}
void JsonWriter::f32(float v) {
    before_value();
    append_f32(out_, v);
}
void JsonWriter::f64(double v) {
    before_value();
    append_f64(out_, v);
}
void JsonWriter::string(std::string_view s) {
    before_value();
    append_string(out_, s);
}

JsonWriter::Mark JsonWriter::mark() const {
    // Besides the length and depth, the innermost flag is kept because the next member sets it to
    // 1. The 0 for an empty stack is a filler that restore does not read.
    return {out_.size(), open_.size(), open_.empty() ? char{0} : open_.back(), after_key_};
}

void JsonWriter::restore(const Mark& m) {
    // The mark holds only while the containers open at that time are still open, as their flags
    // are not saved apart from the innermost. If [ is marked, 1 written and the mark restored, the
    // flag is 0 again and the next element gets no comma.
    out_.resize(m.size);
    open_.resize(m.depth);
    if (!open_.empty()) open_.back() = m.has_members;
    after_key_ = m.after_key;
}

// --- member operations ---

void json_write_str_field(JsonWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}
void json_write_i32_field(JsonWriter& w, std::string_view key, std::int32_t value) {
    w.key(key);
    w.i32(value);
}
void json_write_u32_field(JsonWriter& w, std::string_view key, std::uint32_t value) {
    w.key(key);
    w.u32(value);
}
void json_write_i64_field(JsonWriter& w, std::string_view key, std::int64_t value) {
    w.key(key);
    w.i64(value);
}
void json_write_f32_field(JsonWriter& w, std::string_view key, float value) {
    w.key(key);
    w.f32(value);
}
void json_write_bool_field(JsonWriter& w, std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
}

namespace {

// Key, then the value through `write`, or null.
template <class T, class Write>
void write_opt_member(JsonWriter& w, std::string_view key, const std::optional<T>& value,
                      Write write) {
    // The key is written whether or not there is a value, so an absent one shows as null and the
    // member is never left out.
    w.key(key);
    if (value)
        (w.*write)(*value);
    else
        w.null();
}

}  // namespace

void json_write_opt_bool_field(JsonWriter& w, std::string_view key, std::optional<bool> value) {
    write_opt_member(w, key, value, &JsonWriter::boolean);
}
void json_write_opt_str_field(JsonWriter& w, std::string_view key,
                              const std::optional<std::string>& value) {
    write_opt_member(w, key, value, &JsonWriter::string);
}
void json_write_opt_u32_field(JsonWriter& w, std::string_view key,
                              std::optional<std::uint32_t> value) {
    write_opt_member(w, key, value, &JsonWriter::u32);
}
void json_write_opt_i32_field(JsonWriter& w, std::string_view key,
                              std::optional<std::int32_t> value) {
    write_opt_member(w, key, value, &JsonWriter::i32);
}
void json_write_opt_i64_field(JsonWriter& w, std::string_view key,
                              std::optional<std::int64_t> value) {
    write_opt_member(w, key, value, &JsonWriter::i64);
}
void json_write_opt_f32_field(JsonWriter& w, std::string_view key, std::optional<float> value) {
    write_opt_member(w, key, value, &JsonWriter::f32);
}
// Uses the 64-bit layout, unlike the float variant above, so the same number may be written
// differently by the two.
void json_write_opt_f64_field(JsonWriter& w, std::string_view key, std::optional<double> value) {
    write_opt_member(w, key, value, &JsonWriter::f64);
}
void json_write_string_array(JsonWriter& w, std::span<const std::string> values) {
    w.begin_array();
    for (const std::string& v : values) w.string(v);
    w.end_array();
}
void json_write_u32_array(JsonWriter& w, std::span<const std::uint32_t> values) {
    w.begin_array();
    for (std::uint32_t v : values) w.u32(v);
    w.end_array();
}

// --- value trees ---

namespace {

// Expects anything but an object or array; a container passed here would end up as null.
void write_scalar(JsonWriter& w, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            w.boolean(v.get<bool>());
            break;
        case Json::value_t::number_unsigned:
            w.u64(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_integer:
            w.i64(v.get<std::int64_t>());
            break;
        case Json::value_t::number_float:
            w.f64(v.get<double>());
            break;
        case Json::value_t::string:
            // A reference into the tree, which avoids copying the string.
            w.string(v.get_ref<const std::string&>());
            break;
        default:
            w.null();
            break;  // null, and the binary and discarded kinds we never build
    }
}

}  // namespace

void write_json_value(JsonWriter& w, const Json& root) {
    // One frame per open container, so depth costs heap, not stack.
    struct Frame {
        // Frames point into the tree, so it must not change while it is being written.
        const Json* container;
        std::variant<Json::object_t::const_iterator, Json::array_t::const_iterator> next;
    };
    std::vector<Frame> stack;
    // Writes a scalar at once, or opens a container and pushes a frame at its first member. Its
    // members are left to the loop below.
    auto open = [&](const Json& v) -> bool {
        if (v.is_object()) {
            w.begin_object();
            stack.push_back({&v, v.get_ref<const Json::object_t&>().begin()});
            return true;
        }
        if (v.is_array()) {
            w.begin_array();
            stack.push_back({&v, v.get_ref<const Json::array_t&>().begin()});
            return true;
        }
        write_scalar(w, v);
        return false;
    };
    // A scalar root pushes no frame, so the loop does not run. For {"a":[1]} the object is pushed
    // here, then the loop writes the key and pushes the array, writes 1, and closes the array and
    // the object in two further rounds.
    open(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const Json* child = nullptr;
        if (auto* it = std::get_if<Json::object_t::const_iterator>(&top.next)) {
            if (*it == top.container->get_ref<const Json::object_t&>().end()) {
                // The writer's own stack and this one shrink together, so each bracket closes the
                // container opened last.
                stack.pop_back();
                w.end_object();
                continue;
            }
            w.key((*it)->first);
            child = &(*it)->second;
            // The iterator moves on before the child is opened, because the push may reallocate
            // the stack and leave `it` and `top` dangling.
            ++*it;
        } else {
            auto& ai = std::get<Json::array_t::const_iterator>(top.next);
            if (ai == top.container->get_ref<const Json::array_t&>().end()) {
                stack.pop_back();
                w.end_array();
                continue;
            }
            child = &*ai;
            ++ai;
        }
        open(*child);  // may grow the stack; `top` is not used after this
    }
}

std::string json_to_text(const Json& value, JsonStyle style) {
    std::string out;
    JsonWriter w(out, style);
    write_json_value(w, value);
    return out;
}

std::string payload_text(const JsonPayload& payload) {
    if (const auto* text = std::get_if<JsonText>(&payload)) return text->text;
    return json_to_text(std::get<Json>(payload));
}

std::string payload_text(JsonPayload&& payload) {
    // A payload given up by the caller hands over its text without a copy; the overload above has
    // to copy it.
    if (auto* text = std::get_if<JsonText>(&payload)) return std::move(text->text);
    return json_to_text(std::get<Json>(payload));
}

}  // namespace vantrel::json
