/*
 * Works on JSON value trees: strict comparison, deep copy, setting a member by its setting name,
 * describing a value for an error text, and zeroing strings. Comparison and copy each keep an
 * explicit stack of work instead of recursing. Setting a member builds its key through the
 * snake-to-camel conversion, which shares one Unicode upper-casing helper with the first-letter
 * capitalizer. The functions share no state; what they change is the tree passed to them or a new
 * value they return.
 */
#include "json/json_values.h"

#include <cmath>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <nlohmann/json.hpp>

#include "util/float_text.h"
#include "util/secure.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::json {

bool json_strictly_equal(const Json& a, const Json& b) {
    // Pairs still to compare; iterative, so nesting depth costs no stack.
    std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
    // The stack holds pointers into both trees, which stay valid because neither tree is modified
    // here. Pairs are taken from the back, so later siblings are compared first; the answer does
    // not depend on that order.
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        // Tested before anything else because nlohmann's own == converts between number kinds and
        // would call 1 and 1.0 equal.
        if (x->is_number_float() != y->is_number_float()) return false;
        // is_number_integer() is true for signed and unsigned storage alike, so a signed 5 and an
        // unsigned 5 meet here rather than failing the type comparison below.
        if (x->is_number_integer() && y->is_number_integer()) {
            // 128 bits hold both 64-bit ranges. In 64 bits, -1 converted to unsigned would equal
            // 18446744073709551615; widened, the two stay different.
            const auto wide = [](const Json& v) -> __int128 {
                if (v.is_number_unsigned()) return v.get<std::uint64_t>();
                return v.get<std::int64_t>();
            };
            if (wide(*x) != wide(*y)) return false;
            continue;
        }
        // Equal sizes are what allow the loops below to walk both containers while testing only
        // the end of x.
        if (x->type() != y->type() || x->size() != y->size()) return false;
        if (x->is_object()) {
            // Members are paired by position, so the keys have to agree at each step before the
            // two values are queued.
            for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
                if (i.key() != j.key()) return false;
                pending.emplace_back(&*i, &*j);
            }
        } else if (x->is_array()) {
            for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        } else if (*x != *y) {
            return false;
        }
    }
    return true;
}

// Walks the source depth first, with one frame for each container that is still being filled. The
// copy differs from its source in one case: a float that is NaN or infinite becomes null.
Json copy_json_value(const Json& source) {
    // Copies a scalar; for a container makes an empty one and reports that it has children.
    auto shallow = [](const Json& v, Json& into) -> bool {
        if (v.is_object()) {
            into = Json::object();
            return true;
        }
        if (v.is_array()) {
            into = Json::array();
            return true;
        }
        // JSON has no notation for NaN or infinity, and nlohmann writes them as null, so the copy
        // already holds what its serialized text would say.
        if (v.is_number_float() && !std::isfinite(v.get<double>()))
            into = nullptr;
        else
            into = v;
        return false;
    };
    // One open container and the position of its next child. object_next is used only when `from`
    // is an object, array_next only when it is an array; both refer to the source, which must not
    // change during the copy.
    struct Frame {
        const Json* from;
        Json* to;
        Json::object_t::const_iterator object_next;
        std::size_t array_next = 0;
    };
    Json root;
    std::vector<Frame> stack;
    auto push = [&](const Json& from, Json& to) {
        Frame f{&from, &to, {}, 0};
        if (from.is_object()) f.object_next = from.get_ref<const Json::object_t&>().begin();
        stack.push_back(f);
    };
    // A scalar root is finished after this call: no frame is pushed and the loop below does not
    // run.
    if (shallow(source, root)) push(source, root);
    while (!stack.empty()) {
        // This reference is good only until the next push, which may reallocate the stack. That is
        // why the position is advanced in both branches before the child's frame is pushed at the
        // end of the loop.
        Frame& top = stack.back();
        const Json* child;
        Json* target;
        if (top.from->is_object()) {
            const auto& members = top.from->get_ref<const Json::object_t&>();
            if (top.object_next == members.end()) {
                stack.pop_back();
                continue;
            }
            child = &top.object_next->second;
            // Indexing creates the member as null, and the shallow copy then overwrites it in
            // place.
            target = &(*top.to)[top.object_next->first];
            ++top.object_next;
        } else {
            const auto& elements = top.from->get_ref<const Json::array_t&>();
            if (top.array_next == elements.size()) {
                stack.pop_back();
                continue;
            }
            child = &elements[top.array_next++];
            // The null is a placeholder that gives the child an address to be copied into.
            top.to->push_back(nullptr);
            target = &top.to->back();
        }
        // The parent gains no members while the child's frame is open, so `target` stays put.
        if (shallow(*child, *target)) push(*child, *target);
    }
    return root;
}

namespace {

// Appends the full upper-case mapping of one code point as UTF-8, which may be longer than the
// input: U+00DF (ß) becomes "SS". ASCII is handled without calling ICU.
void append_upper(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 'a' + 'A')
                                             : static_cast<char>(cp));
        return;
    }
    // ICU's string functions take UTF-16, where one code point needs at most two units.
    UChar src[2] = {};
    std::int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(cp), error);
    UChar dest[16];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = u_strToUpper(dest, 16, src, src_len, "", &status);
    // A code point that cannot be encoded or mapped is written as it came, so no character is
    // lost.
    if (error || U_FAILURE(status)) {
        utf8::append(out, cp);
        return;
    }
    // U16_NEXT advances i itself and joins surrogate pairs, so the loop header has no increment.
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dest, i, n, c);
        utf8::append(out, static_cast<char32_t>(c));
    }
}

}  // namespace

// An underscore only sets a flag; the next character consumes it. So "a__b" gives "aB", a leading
// underscore makes "_ab" into "Ab", and a trailing one vanishes.
std::string snake_to_camel(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool after_underscore = false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        if (name[pos] == '_') {
            after_underscore = true;
            ++pos;
            continue;
        }
        std::size_t len;
        // The loop advances by len even when nothing was decoded, so it depends on a nonzero
        // length for invalid bytes too.
        const auto cp = utf8::decode_at(name, pos, len);
        if (after_underscore && cp)
            append_upper(out, *cp);
        else
            out.append(name.substr(pos, len));  // invalid bytes are copied as they are
        // Cleared by whatever followed the underscore, letter or not: in "use_12h" the "1" uses up
        // the flag and the "h" stays lower case.
        after_underscore = false;
        pos += len;
    }
    return out;
}

// A text whose first bytes are not valid UTF-8 is returned whole and unchanged. The few extra
// bytes reserved leave room for a mapping longer than the character it replaces.
std::string capitalize_first(std::string_view text) {
    if (text.empty()) return {};
    std::size_t len;
    const auto cp = utf8::decode_at(text, 0, len);
    if (!cp) return std::string(text);
    std::string out;
    out.reserve(text.size() + 4);
    append_upper(out, *cp);
    out.append(text.substr(len));
    return out;
}

Status json_object_set(Json& target, std::string_view name, Json value) {
    std::string key = snake_to_camel(name);
    if (!target.is_object())
        return fail("The setting " + one_line(key) +
                    " cannot be changed because its section is not a JSON object.");
    // When the name is already in camelCase the two keys are the same, and the assignment below
    // overwrites that member without erasing it first.
    if (key != name) target.erase(std::string(name));
    target[std::move(key)] = std::move(value);
    return {};
}

namespace {

// Shortest digits, ".0" after a whole number; an exponent only beyond 21 digits (1e308 would
// be 309 of them).
std::string short_float(double d) {
    // NaN and the infinities have no digits to lay out, so they are named before the digit
    // conversion.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    constexpr FloatLayout kShort{-7, 21, false, true};
    return layout_digits(shortest_digits(d), kShort);
}

// The text cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    // s[n] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut lies
    // inside a character and moves back. For the bytes 61 C3 A9 and a limit of 2, s[2] is A9, so n
    // drops to 1 and only "a" remains.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

std::string describe_json_value(const Json& v, const ValueDescription& how) {
    switch (v.type()) {
        case Json::value_t::null:
            return std::string(how.null_text);
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Unsigned values are read as such because those above the signed 64-bit maximum would not
        // fit the case below.
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + short_float(v.get<double>()) + "`";
        case Json::value_t::string: {
            const auto& text = v.get_ref<const std::string&>();
            const std::string_view shown = utf8_prefix(text, how.max_string_bytes);
            // The length limit was applied to the raw text above, so quoting gets no limit of its
            // own and escapes do not count against the maximum.
            std::string quoted = quoted_one_line(shown, std::string::npos);
            // Goes in front of the last byte, the closing quote, so that the ellipsis stands
            // inside the quotes.
            if (shown.size() < text.size()) quoted.insert(quoted.size() - 1, "\u2026");
            return "string " + quoted;
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::binary:
            return "byte array";
        default:
            return "map";
    }
}

// Overwrites string values only; object keys, numbers and byte arrays keep their contents.
void wipe_strings(Json& tree) noexcept {
    if (tree.is_string()) {
        auto& text = tree.get_ref<std::string&>();
        // Uses the capacity rather than the size because a string that was shortened may still
        // hold old characters past its end. The size is not changed, so the text becomes a run of
        // zero bytes of the same length.
        secure_zero(text.data(), text.capacity());
    } else if (tree.is_structured()) {
        for (auto& item : tree) wipe_strings(item);
    }
}

}  // namespace vantrel::json
