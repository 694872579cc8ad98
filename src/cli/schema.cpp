/*
 * Turns a dotted setting path and a value text into a described field and a protobuf JSON value. A
 * lookup splits the path, converts its pieces to snake_case and walks the schema tables message by
 * message; the SettingField it yields carries the kind, enum names, flags and range of the last
 * field. The value parser takes that field, first reads the text by its own shape into a CliValue,
 * and then decides whether that shape fits the field. Channel keys share the same shape reading
 * but have their own words and rules. Nothing here keeps state between calls, and bad input comes
 * back as an empty optional or an error text.
 */
#include "cli/schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "changes/cli_lines.h"
#include "cli/options.h"
#include "proto/tables.h"
#include "util/base64.h"
#include "util/float_text.h"
#include "util/hex.h"
#include "util/int_text.h"
#include "util/text.h"
#include "vault/settings.h"
#include "vault/storage.h"

namespace vantrel::cli {

namespace {

using proto::EnumInfo;
using proto::FieldInfo;
using proto::FieldType;
using proto::MessageInfo;

// Schema message names where lookups start. A configuration section is a message field of one of
// the first two, so those paths need a section piece; channel paths start directly among the
// fields of the third.
constexpr std::string_view kConfigRoot = "LocalConfig";
constexpr std::string_view kModuleRoot = "LocalModuleConfig";
constexpr std::string_view kChannelRoot = "ChannelSettings";

// The match is exact and case-sensitive, so callers must pass the snake_case name. Returns null
// when no field matches.
const FieldInfo* field_named(const MessageInfo& m, std::string_view name) {
    for (std::size_t k = 0; k < m.field_count; ++k) {
        // declaration_order holds indexes into fields, so the loop follows declaration order
        // whatever order the table itself is stored in.
        const FieldInfo& f = m.fields[m.declaration_order[k]];
        if (name == f.name) return &f;
    }
    return nullptr;
}

// The message a field holds, or null for a field of another type.
const MessageInfo* message_of(const FieldInfo& f) {
    return f.type == FieldType::Message ? f.message : nullptr;
}

// A null enumeration gives an empty list, so callers can pass a failed lookup straight in.
EnumValues enum_values(const EnumInfo* e) {
    EnumValues out;
    if (!e) return out;
    for (std::size_t k = 0; k < e->value_count; ++k) {
        const auto& v = e->values[e->declaration_order[k]];
        out.emplace_back(v.name, v.number);
    }
    return out;
}

// Reduces the schema's field types to the kinds that value parsing tells apart.
FieldKind field_kind(const FieldInfo& f) {
    switch (f.type) {
        case FieldType::Bool:
            return FieldKind::Bool;
        case FieldType::Double:
        case FieldType::Float:
            return FieldKind::Float;
        case FieldType::String:
            return FieldKind::Text;
        case FieldType::Bytes:
            return FieldKind::Bytes;
        case FieldType::Enum:
            return FieldKind::Enum;
        case FieldType::Message:
            return FieldKind::Group;
        // Every type not named above counts as an integer, so a new non-integer type in the schema
        // needs its own case here.
        default:
            return FieldKind::Integer;
    }
}

// Walks `pieces` from `message`; every piece but the last must name a message field.
std::optional<SettingField> walk(const MessageInfo* message, std::vector<std::string> pieces,
                                 std::string kind, std::string section) {
    // Guarantees that the loop runs at least once, so field and holder are set when they are
    // dereferenced below.
    if (pieces.empty()) return std::nullopt;
    const FieldInfo* field = nullptr;
    const MessageInfo* holder = nullptr;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Null here means that the root wasn't found or that the previous piece named a field that
        // isn't a message, so nothing can lie beneath it.
        if (!message) return std::nullopt;
        field = field_named(*message, pieces[i]);
        if (!field) return std::nullopt;
        // The range lookup needs the message that directly contains the last field, so it is kept
        // before message moves on.
        holder = message;
        message = i + 1 < pieces.size() ? message_of(*field) : nullptr;
    }
    SettingField out;
    out.kind = std::move(kind);
    out.section = std::move(section);
    out.path = std::move(pieces);
    out.value_kind = field_kind(*field);
    if (out.value_kind == FieldKind::Enum) out.enum_values = enum_values(field->enumeration);
    if (out.value_kind == FieldKind::Group && field->message) out.group_type = field->message->name;
    out.is_list = field->presence == proto::Presence::Repeated;
    out.range = changes::value_range(*holder, *field);
    return out;
}

// The section's message under a root ("lora" under LocalConfig); null when the root has no
// such section.
const MessageInfo* section_message(std::string_view root, std::string_view section) {
    const MessageInfo* m = proto::find_message(root);
    const FieldInfo* f = m ? field_named(*m, section) : nullptr;
    return f ? message_of(*f) : nullptr;
}

// The bytes of the hex digits after "0x" (an odd count gets a "0" in front), or none.
std::optional<std::vector<std::uint8_t>> read_hex_bytes(std::string_view digits) {
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() / 2 + 1);
    std::size_t i = 0;
    if (digits.size() % 2 == 1) {
        const auto lo = hex_digit_value(digits[0]);
        if (!lo) return std::nullopt;
        out.push_back(*lo);
        i = 1;
    }
    // The number of digits left is even here, so reading i + 1 stays in range. "abc" gives 0x0a
    // from the lone first digit, then 0xbc; no digits at all give an empty but valid result.
    for (; i < digits.size(); i += 2) {
        const auto hi = hex_digit_value(digits[i]);
        const auto lo = hex_digit_value(digits[i + 1]);
        if (!hi || !lo) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*hi * 16 + *lo));
    }
    return out;
}

// NaN and infinities are spelled out first because they have no digits to lay out.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Plain digits with ".0" after a whole number; an exponent far from 1.
    return layout_digits(shortest_digits(v), FloatLayout{-5, 15, false, true});
}

// Completes the "... expected" part of a type error. The default serves enums; text fields accept
// every value and groups are turned away before a type error can arise.
std::string_view expected_text(FieldKind kind) {
    switch (kind) {
        case FieldKind::Bool:
            return "true or false";
        case FieldKind::Integer:
            return "a whole number";
        case FieldKind::Float:
            return "a number";
        case FieldKind::Bytes:
            return "bytes (base64:\u2026 or 0x\u2026)";
        default:
            return "a name";
    }
}

// The case numbers are positions in the CliValue variant, so reordering its alternatives means
// changing this switch and cli_value_rendering too.
std::string_view got_text(const CliValue& value) {
    switch (value.index()) {
        case 0:
            return "bytes";
        case 1:
            return "true/false";
        case 2:
            return "a whole number";
        case 3:
            return "a decimal number";
        default:
            return "text";
    }
}

// Non-negative numbers are stored as the JSON library's unsigned type and negative ones as its
// signed type.
Json integer_json(std::int64_t v) {
    return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
}

// "ALTITUDE, SPEED" as the OR of the named flags.
Result<Json> flag_set(const SettingField& field, std::string_view text) {
    std::uint64_t bits = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Clamping to the text's size makes the last piece end there and lets start pass the end
        // to stop the loop; without it, npos + 1 would wrap to 0 and start over. "ALTITUDE, SPEED"
        // has 15 characters: the pieces end at 8 and 15, and start becomes 9, then 16.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = trim(text.substr(start, comma - start));
        start = comma + 1;
        // Empty pieces are skipped, so a trailing or doubled comma does no harm, and a text of
        // commas alone gives 0.
        if (piece.empty()) continue;
        const auto it = std::find_if(field.flags->begin(), field.flags->end(),
                                     [&](const auto& f) { return f.first == piece; });
        if (it == field.flags->end()) {
            std::string names;
            for (const auto& f : *field.flags) names += (names.empty() ? "" : ", ") + f.first;
            return fail(field.display_path() + " has no flag called " + one_line(piece) +
                        ". Choices: " + names);
        }
        // Going through uint32 keeps a flag in the top bit, stored as a negative int32, from being
        // sign-extended into the upper 32 bits.
        bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(it->second));
    }
    return Json(bits);
}

// Accepts a name or a number but always returns the name, so both spellings produce the same JSON.
// If two names share a number, the one declared first wins.
Result<Json> enum_value(const SettingField& field, std::string_view text, const CliValue& value) {
    const std::string p = field.display_path();
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
        for (const auto& [name, number] : field.enum_values)
            if (number == *n) return Json(name);
        return fail(p + " has no value numbered " + std::to_string(*n));
    }
    // Names are compared exactly, so case matters.
    for (const auto& [name, number] : field.enum_values)
        if (name == text) return Json(name);
    // The choices are sorted for the message only; field.enum_values keeps its declaration order.
    std::vector<std::string> names;
    for (const auto& v : field.enum_values) names.push_back(v.first);
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return fail(p + " does not have an enum called " + one_line(text) + ". Choices are: " + list);
}

constexpr std::string_view kKeyForms = "random, none, default, simpleN, base64:\u2026 or 0x\u2026";

// The argument is either the key text as typed or a rendering such as "Int(5)", depending on which
// check in parse_psk turned it down.
Error key_form_error(std::string_view what) {
    return fail("A key must be " + std::string(kKeyForms) + ", not " + one_line(what));
}

}  // namespace

// Uses the stored snake_case pieces, not the user's spelling. find_setting also compares this text
// to pick the flag enumeration, so a change of format here must be matched there.
std::string SettingField::display_path() const {
    std::string out = section;
    for (const auto& p : path) out += "." + p;
    return out;
}

// Bytes show only their count, never their content. The case numbers follow the order of the
// CliValue alternatives.
std::string cli_value_rendering(const CliValue& value) {
    switch (value.index()) {
        case 0:
            return "Bytes(" + std::to_string(std::get<CliBytes>(value).bytes.size()) + " bytes)";
        case 1:
            return std::get<bool>(value) ? "Bool(true)" : "Bool(false)";
        case 2:
            return "Int(" + std::to_string(std::get<std::int64_t>(value)) + ")";
        case 3:
            return "Float(" + float_text(std::get<double>(value)) + ")";
        default:
            return "Str(" + std::get<std::string>(value) + ")";
    }
}

std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // With no further dot, the huge count from npos is cut to the rest of the text. After a
        // trailing dot, start equals the size, which substr allows, and the last piece is empty;
        // an empty text likewise gives one empty piece.
        pieces.emplace_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces;
}

std::vector<std::string> split_setting_path(std::string_view path) {
    std::vector<std::string> pieces = split_dots(path);
    for (std::string& piece : pieces) piece = changes::camel_to_snake(piece);
    return pieces;
}

std::optional<SettingField> find_setting(std::string_view path) {
    auto pieces = split_setting_path(path);
    // A section alone, such as "lora", is not a setting; at least one field must follow it.
    if (pieces.size() < 2) return std::nullopt;
    // LocalConfig is tried first, so a section name present under both roots would resolve to the
    // configuration.
    for (auto [root, kind] : {std::pair{kConfigRoot, "config"}, std::pair{kModuleRoot, "module"}}) {
        const MessageInfo* m = proto::find_message(root);
        const FieldInfo* section = m ? field_named(*m, pieces.front()) : nullptr;
        if (!section) continue;
        const MessageInfo* message = message_of(*section);
        // Once a root has a field of this name, the search ends there: a plain field is not a
        // section, and a bad path inside a section is not retried under the other root.
        if (!message) return std::nullopt;
        const std::string name = pieces.front();
        auto found = walk(message, {pieces.begin() + 1, pieces.end()}, kind, name);
        if (!found) return std::nullopt;
        const std::string display = found->display_path();
        // These two fields are plain integers in the schema, so the link to their flag enumeration
        // has to be made by path here. It lets parse_setting_value take flag names for them.
        const char* flags =
            display == "position.position_flags"     ? "Config.PositionConfig.PositionFlags"
            : display == "network.enabled_protocols" ? "Config.NetworkConfig.ProtocolFlags"
                                                     : nullptr;
        if (flags) found->flags = enum_values(proto::find_enum(flags));
        return found;
    }
    return std::nullopt;
}

// A single piece is enough here, unlike in find_setting, because the walk starts inside the
// channel's settings. "psk" is displayed as "channel.psk".
std::optional<SettingField> find_channel_setting(std::string_view path) {
    if (path.empty()) return std::nullopt;
    return walk(proto::find_message(kChannelRoot), split_setting_path(path), "channel", "channel");
}

// Looks the section up under LocalConfig first, then under LocalModuleConfig, the same order as
// find_setting.
std::vector<std::string> section_field_names(std::string_view section) {
    const MessageInfo* m = section_message(kConfigRoot, section);
    if (!m) m = section_message(kModuleRoot, section);
    std::vector<std::string> out;
    if (!m) return out;
    for (std::size_t k = 0; k < m->field_count; ++k)
        out.push_back(std::string(section) + "." + m->fields[m->declaration_order[k]].name);
    return out;
}

// The order of the tests decides the result. Integers come before floats because "5" would also
// read as a float; a whole number too large for 64 signed bits therefore falls through to a float.
// A "0x" or "base64:" text that doesn't decode passes on to the later tests and ends up as text.
CliValue read_cli_value(std::string_view text) {
    if (text.empty()) return CliBytes{};
    if (text.starts_with("0x"))
        if (auto bytes = read_hex_bytes(text.substr(2))) return CliBytes{std::move(*bytes)};
    if (text.starts_with("base64:")) {
        std::vector<std::uint8_t> bytes;
        // The prefix is 7 characters long, so a bare "base64:" means empty bytes and is settled
        // without asking the decoder.
        if (text.size() == 7) return CliBytes{};
        if (auto decoded = base64_decode(text.substr(7)))
            return CliBytes{std::vector<std::uint8_t>(decoded->begin(), decoded->end())};
    }
    // No code point outside ASCII lower-cases into these words, so ASCII folding is the same
    // as full Unicode folding here.
    for (std::string_view yes : {"t", "true", "yes"})
        if (ascii_iequals(text, yes)) return true;
    for (std::string_view no : {"f", "false", "no"})
        if (ascii_iequals(text, no)) return false;
    if (auto n = parse_i64(text)) return *n;
    if (auto f = parse_decimal_float(text)) return *f;
    return std::string(text);
}

// The field's kind decides which shapes of value are accepted. is_list is not consulted, so for a
// repeated field the result is the value of one element.
Result<Json> parse_setting_value(const SettingField& field, std::string_view text) {
    const std::string p = field.display_path();
    if (field.value_kind == FieldKind::Group)
        return fail(p + " is a group of settings; set its parts, e.g. " + p + ".<field>");
    const CliValue value = read_cli_value(text);
    const auto type_error = [&] {
        return fail(p + " can't be set to " + one_line(text) + " (" +
                    std::string(expected_text(field.value_kind)) + " expected, got " +
                    std::string(got_text(value)) + ")");
    };
    switch (field.value_kind) {
        case FieldKind::Bool:
            if (const auto* b = std::get_if<bool>(&value)) return Json(*b);
            // Any non-zero integer counts as true, so "2" gives true and "0" gives false.
            if (const auto* n = std::get_if<std::int64_t>(&value)) return Json(*n != 0);
            return type_error();
        case FieldKind::Integer:
            // A boolean word is accepted for a number: "yes" gives 1 and "no" gives 0.
            if (const auto* b = std::get_if<bool>(&value)) return Json(*b ? 1u : 0u);
            if (const auto* n = std::get_if<std::int64_t>(&value)) {
                Json out = integer_json(*n);
                if (field.range) VANTREL_TRY(changes::check_value_in_range(p, *field.range, out));
                return out;
            }
            // Only text is read as flag names; a number for a flag field was already taken above
            // as the raw bit mask.
            if (field.flags && std::holds_alternative<std::string>(value))
                return flag_set(field, text);
            return type_error();
        case FieldKind::Float:
            if (const auto* n = std::get_if<std::int64_t>(&value)) {
                // A whole number is widened to a double, so "5" is stored as 5.0 and the range
                // check sees a floating-point value.
                Json out(static_cast<double>(*n));
                if (field.range) VANTREL_TRY(changes::check_value_in_range(p, *field.range, out));
                return out;
            }
            if (const auto* d = std::get_if<double>(&value)) {
                // JSON numbers can't express infinity or NaN, so null stands in for them and the
                // range check is not reached.
                if (!std::isfinite(*d)) return Json(nullptr);
                Json out(*d);
                if (field.range) VANTREL_TRY(changes::check_value_in_range(p, *field.range, out));
                return out;
            }
            return type_error();
        case FieldKind::Text:
            // An empty text, a bare "0x" and a bare "base64:" all read as empty bytes and store an
            // empty string.
            if (const auto* b = std::get_if<CliBytes>(&value); b && b->bytes.empty())
                return Json("");
            // The original text is stored, not the value read from it, so "true", "007" or "0x41"
            // stay exactly as typed.
            return Json(std::string(text));
        case FieldKind::Bytes:
            // Bytes travel as base64 in protobuf JSON: "0x01" becomes "AQ==". Plain text is
            // refused rather than taken as its bytes.
            if (const auto* b = std::get_if<CliBytes>(&value)) return Json(base64_encode(b->bytes));
            return type_error();
        case FieldKind::Enum:
            if (std::holds_alternative<std::int64_t>(value) ||
                std::holds_alternative<std::string>(value))
                return enum_value(field, text, value);
            return type_error();
        // Groups were turned away at the top; the case is listed so that the switch names every
        // kind.
        case FieldKind::Group:
            break;
    }
    return type_error();
}

// The key words must be tested before the general reading, which would take "none" or "default" as
// ordinary text. Text that reads as a boolean or a number is refused, so "12345" can't serve as a
// text key.
Result<std::vector<std::uint8_t>> parse_psk(std::string_view text) {
    VANTREL_TRY(changes::refuse_hidden_key(text));
    // This is one zero byte, not an empty key; empty bytes come only from a value that reads as
    // empty, such as "0x".
    if (text == "none") return std::vector<std::uint8_t>{0};
    if (text == "default") return std::vector<std::uint8_t>{1};
    if (text == "random") {
        const vault::Key32 key = vault::random_key_32();
        return std::vector<std::uint8_t>(key.bytes.begin(), key.bytes.end());
    }
    if (text.starts_with("simple")) {
        auto number = parse_u8(text.substr(6));
        if (!number) return prefixed("A key simpleN takes N from 0 to 255: ", number);
        const std::uint8_t n = *number;
        // The key is a single byte one above N: "simple0" gives 1 and "simple254" gives 255. N =
        // 255 stays at 255, because 256 would wrap to 0, the byte that "none" gives.
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n == 255 ? 255 : n + 1)};
    }
    CliValue value = read_cli_value(text);
    if (auto* b = std::get_if<CliBytes>(&value)) return std::move(b->bytes);
    if (const auto* s = std::get_if<std::string>(&value)) {
        // A key written as hex or base64 that does not decode is a typing error, not a text key.
        if (text.starts_with("0x") || text.starts_with("base64:")) return key_form_error(text);
        return std::vector<std::uint8_t>(s->begin(), s->end());
    }
    // Only booleans, integers and floats get here. The rendering shows how the text was
    // understood, such as "Bool(true)" for "yes".
    return key_form_error(cli_value_rendering(value));
}

// The reverse of flag_set: a value of 3 yields the names numbered 1 and 2. A name that covers
// several bits is listed as soon as one of them is set, and a name numbered 0 is never listed.
std::vector<std::string> set_flag_names(const std::optional<EnumValues>& flags,
                                        std::uint64_t value) {
    std::vector<std::string> out;
    if (!flags) return out;
    // The cast through uint32 matches flag_set; without it, a top-bit flag would sign-extend and
    // also match the upper 32 bits of value.
    for (const auto& [name, number] : *flags)
        if (number != 0 &&
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(number)) & value) != 0)
            out.push_back(name);
    return out;
}

}  // namespace vantrel::cli
