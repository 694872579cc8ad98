/*
 * Builds a JSON tree from YAML text while yaml-cpp reports the document as a run of events.
 * TreeBuilder keeps a stack of the collections still open; scalars, aliases and closed collections
 * all pass through complete(), which puts the value into the top frame or makes it the root. In a
 * mapping, a key waits in its frame until its value is complete. Limits and rules are checked
 * during the events, and a breach is thrown as a Refusal through the parser to
 * parse_yaml_document, which turns it into an error with its position.
 */
#include "backup/yaml_tree.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace vantrel::backup {

namespace {

// A refusal of ours, raised from inside the parser's callbacks to stop it at once.
struct Refusal {
    std::string text;
    // Counted from 0, as yaml-cpp does; located() adds the 1.
    YAML::Mark mark;
};

std::string located(const std::string& text, const YAML::Mark& mark) {
    if (mark.is_null()) return text;
    return text + " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
}

// False for an empty text, so a lone "-" or "+" doesn't pass as a number without digits.
bool all_of(std::string_view text, bool (*test)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}
bool is_dec(char c) {
    return c >= '0' && c <= '9';
}
bool is_oct(char c) {
    return c >= '0' && c <= '7';
}
bool is_hex(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool core_float_form(std::string_view s) {
    // `i` only moves forward over what the form allows; the text fits when nothing is left over.
    // "1." and ".5" fit, "." and "1e" don't, and "1.5.2" stops at its second dot.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && is_dec(s[i])) ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            // The count is ignored because digits after the dot are optional once there are some
            // before it.
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

std::optional<double> to_double(std::string_view s) {
    // std::from_chars accepts a leading "-" but not a "+".
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double is zero; too large is refused by the caller.
        const auto e = s.find_first_of("eE");
        // A negative exponent tells the two range errors apart: "1e-400" becomes 0, "1e400" gives
        // none.
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        if (!tiny) return std::nullopt;
        // The sign survives, so "-1e-400" is negative zero.
        return s.front() == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A number in base 8 or 16 (digits checked): an unsigned integer, beyond 64 bits a float.
Json based_integer(std::string_view digits, unsigned base) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                           static_cast<int>(base));
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    double d = 0;
    // Too long for 64 bits: the digits are summed up as a double, which may round. Hex
    // "10000000000000000" gives 2 to the power of 64.
    for (char c : digits) {
        // Setting bit 0x20 lowers a letter's case, so "F" and "f" both give 15.
        const int v = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        d = d * base + v;
    }
    return d;
}

// A plain scalar under the core schema; none for a number too large for a double.
std::optional<Json> resolve_plain(const std::string& s) {
    // Only these exact spellings count; "nULL", and likewise "yes" or "on" further down, end up as
    // texts.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
    if (s == "true" || s == "True" || s == "TRUE") return Json(true);
    if (s == "false" || s == "False" || s == "FALSE") return Json(false);
    const std::string_view v(s);
    // The prefix must come first: "-0x10" matches none of the number forms and stays a text.
    if (v.size() > 2 && v.substr(0, 2) == "0o" && all_of(v.substr(2), is_oct))
        return based_integer(v.substr(2), 8);
    if (v.size() > 2 && v.substr(0, 2) == "0x" && all_of(v.substr(2), is_hex))
        return based_integer(v.substr(2), 16);
    const bool sign = v.front() == '+' || v.front() == '-';
    const std::string_view magnitude = v.substr(sign ? 1 : 0);
    // Leading zeros don't change the base: "010" is decimal 10.
    if (all_of(magnitude, is_dec)) {
        std::uint64_t m = 0;
        const auto [end, ec] =
            std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), m);
        if (ec == std::errc() && end == magnitude.data() + magnitude.size()) {
            // "-0" joins the unsigned numbers as a plain 0, since an integer has no negative zero.
            if (v.front() != '-' || m == 0) return Json(m);
            // Subtracting from 0 in unsigned arithmetic wraps to the two's complement form, so
            // even a magnitude of 2 to the power of 63, the lowest signed value, converts without
            // signed overflow.
            if (m <= std::uint64_t{1} << 63)
                return Json(static_cast<std::int64_t>(std::uint64_t{0} - m));
        }
        // Beyond 64 bits: held as a float, as the JSON reader does.
        auto d = to_double(v);
        if (!d) return std::nullopt;
        return Json(*d);
    }
    const std::string_view unsigned_part = magnitude;
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
        return Json(v.front() == '-' ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity());
    // Compared with the sign still on, unlike the infinities: "-.nan" is a text, "-.inf" a number.
    if (v == ".nan" || v == ".NaN" || v == ".NAN")
        return Json(std::numeric_limits<double>::quiet_NaN());
    // The form is checked before converting because std::from_chars would also take words such as
    // "inf" and "nan", which are texts here.
    if (core_float_form(v)) {
        auto d = to_double(v);
        if (!d) return std::nullopt;
        return Json(*d);
    }
    return Json(s);
}

// Only the bytes of a text; callers add 1 for the value itself.
std::size_t text_weight(const Json& value) {
    return value.is_string() ? value.get_ref<const std::string&>().size() : 0;
}

// yaml-cpp turns the escapes \N (U+0085) and \_ (U+00A0) into the single bytes 0x85 and 0xA0
// rather than their UTF-8 forms, and encodes every other escape correctly. In the scalars of a
// valid UTF-8 text a lone byte of either value can only have come from those escapes, so it
// is written as the character it stands for.
std::string with_escapes_encoded(const std::string& value) {
    if (utf8::valid(value)) return value;
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t pos = 0; pos < value.size();) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(value, pos, len);
        const auto byte = static_cast<unsigned char>(value[pos]);
        // The two-byte UTF-8 forms are C2 85 and C2 A0, so putting C2 in front of the byte is
        // enough.
        if (!cp && (byte == 0x85 || byte == 0xA0)) {
            out += '\xC2';
            out += static_cast<char>(byte);
            len = 1;
        } else {
            // Other bytes are copied unchanged, even invalid ones, which OnScalar then refuses.
            out.append(value, pos, len);
        }
        pos += len;
    }
    return out;
}

// Receives the parser's events for one document. Every callback that brings a new node must first
// ask wants_key(), because the same event means a key or a value depending on the top frame.
class TreeBuilder final : public YAML::EventHandler {
  public:
    explicit TreeBuilder(const YamlLimits& limits) : limits_(limits) {}

    std::size_t documents() const { return documents_; }
    Json take_root() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark& mark) override {
        // Thrown at the start of a second document, before any of its content is built.
        if (++documents_ > 1) throw Refusal{"the file holds more than one YAML document", mark};
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (wants_key()) throw Refusal{"a mapping key must be a text", mark};
        complete(Json(nullptr), Shape{1, 0}, anchor, mark);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // An anchor is recorded only when its node is complete, so in `&a [*a]` the alias finds
        // nothing.
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end())
            throw Refusal{"an alias refers to a node that contains it", mark};
        const Anchored& target = found->second;
        if (wants_key()) {
            if (!target.value.is_string()) throw Refusal{"a mapping key must be a text", mark};
            take_key(target.value.get<std::string>(), mark);
            return;
        }
        // Counted and checked before the copy is made. With the default limit, a text of 1000
        // bytes weighs 1001 and can be aliased 1047 times. Aliases inside an anchored collection
        // are already part of its weight, so chains of aliases that double at each step are
        // counted at full size.
        expanded_ += target.shape.weight;
        if (expanded_ > limits_.max_alias_expansion)
            throw Refusal{"aliases expand to more data than a settings file holds", mark};
        // The copy brings its own levels along: under 126 open collections a value of height 2
        // just fits a limit of 128, one of height 3 doesn't.
        if (stack_.size() + target.shape.height > limits_.max_depth) too_deep(mark);
        // Anchor 0 means none: the alias itself defines no new anchor.
        complete(target.value, target.shape, 0, mark);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& raw) override {
        const std::string value = with_escapes_encoded(raw);
        // yaml-cpp reads a text starting with NUL bytes as UTF-16 or UTF-32, whose lone
        // surrogates it passes on as bytes that aren't UTF-8.
        if (!utf8::valid(value)) throw Refusal{"a text is not valid UTF-8", mark};
        if (wants_key()) {
            // A key can carry an anchor too, and an alias may later use it as a value or as
            // another key.
            if (anchor != 0) anchors_[anchor] = Anchored{Json(value), Shape{1 + value.size(), 0}};
            // Keys skip the scalar resolution: `1: x` and `true: x` get the keys "1" and "true".
            take_key(value, mark);
            return;
        }
        std::optional<Json> scalar;
        // "?" marks a plain scalar, "!" a quoted one; an explicit tag other than !!str is
        // resolved like a plain scalar.
        if (tag == "!" || tag == "tag:yaml.org,2002:str")
            scalar = Json(value);
        else
            scalar = resolve_plain(value);
        if (!scalar) throw Refusal{"number out of range", mark};
        // Must be measured before the value is moved away in the next call.
        const Shape shape{1 + text_weight(*scalar), 0};
        complete(std::move(*scalar), shape, anchor, mark);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Json::array(), anchor, mark);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Json::object(), anchor, mark);
    }
    void OnMapEnd() override { close(); }

  private:
    // The size of a finished value, kept so that an alias can be judged without walking the tree.
    // The sequence [ab, 1] has weight 5 (itself, 1 + 2 for the text, 1 for the number) and height
    // 1.
    struct Shape {
        std::size_t weight = 0;  // values, plus the bytes of texts
        std::size_t height = 0;  // collections nested in it, itself included
    };
    struct Frame {
        Json value;
        YAML::anchor_t anchor = 0;
        YAML::Mark mark;
        // An empty collection is one value and one level.
        Shape shape{1, 1};
        // Set only between a key and the completion of its value; wants_key() relies on that.
        std::optional<std::string> key{};
    };
    struct Anchored {
        Json value;
        Shape shape;
    };

    bool wants_key() const {
        return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
    }

    void take_key(std::string key, const YAML::Mark& mark) {
        Frame& top = stack_.back();
        // A repeated key is refused instead of letting the later value win. The test sees earlier
        // entries of this mapping alone, so the same key in a nested mapping is fine.
        if (top.value.contains(key)) throw Refusal{"duplicate key `" + key + "`", mark};
        top.key = std::move(key);
    }

    [[noreturn]] void too_deep(const YAML::Mark& mark) const {
        throw Refusal{
            "the document nests deeper than " + std::to_string(limits_.max_depth) + " levels",
            mark};
    }

    void open(Json container, YAML::anchor_t anchor, const YAML::Mark& mark) {
        if (wants_key()) throw Refusal{"a mapping key must be a text", mark};
        // The new collection counts as a level itself: at a limit of 128 the 129th is refused.
        if (stack_.size() + 1 > limits_.max_depth) too_deep(mark);
        stack_.push_back(Frame{std::move(container), anchor, mark});
    }

    void close() {
        // The frame is taken off first, so that complete() finds the parent on top, or an empty
        // stack for the document's own collection.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        complete(std::move(frame.value), frame.shape, frame.anchor, frame.mark);
    }

    // A finished value: kept for its anchor, then put in its place.
    void complete(Json value, Shape shape, YAML::anchor_t anchor, const YAML::Mark&) {
        // The anchor keeps a copy of its own, made before the value is moved into the tree.
        if (anchor != 0) anchors_[anchor] = Anchored{value, shape};
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& top = stack_.back();
        // Sizes add up from the inside out: for [[1]] the inner sequence has weight 2 and height
        // 1, the outer one weight 3 and height 2.
        top.shape.weight += shape.weight;
        top.shape.height = std::max(top.shape.height, shape.height + 1);
        if (top.value.is_object()) {
            // A key is present here, since each new node in a mapping was taken as the key when
            // there was none.
            top.value[*top.key] = std::move(value);
            // Makes the next node in this mapping a key again.
            top.key.reset();
        } else {
            top.value.push_back(std::move(value));
        }
    }

    YamlLimits limits_;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    // Runs over the whole document and is never lowered, so many small aliases count like one
    // large one.
    std::size_t expanded_ = 0;
    std::size_t documents_ = 0;
    Json root_;
};

}  // namespace

Result<Json> parse_yaml_document(std::string_view text, const YamlLimits& limits) {
    // Lone bytes in the scalars of a valid text are yaml-cpp's (with_escapes_encoded).
    if (const auto at = utf8::first_invalid(text))
        return fail("the text is not valid UTF-8 (byte " + std::to_string(*at + 1) + ")");
    // Must outlive the parser, which reads from the stream as it goes.
    std::istringstream in{std::string(text)};
    TreeBuilder builder(limits);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
        if (builder.documents() == 0) return fail("the file holds no YAML document");
        // Goes on past the first document, so that a second one reaches OnDocumentStart and is
        // refused rather than silently ignored.
        parser.HandleNextDocument(builder);
    } catch (const Refusal& r) {
        return fail(located(r.text, r.mark));
    } catch (const YAML::Exception& e) {
        // Uses `msg` because what() already contains a position in yaml-cpp's own wording.
        return fail(located(e.msg, e.mark));
    } catch (const std::exception& e) {
        return fail("The YAML text couldn't be read", e.what());
    }
    return builder.take_root();
}

}  // namespace vantrel::backup
