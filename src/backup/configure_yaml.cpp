#include "backup/configure_yaml.h"

#include <array>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "changes/change.h"
#include "proto/json_read.h"
#include "proto/json_write_records.h"
#include "proto/tables.h"
#include "util/float_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::backup {

namespace {

struct ForcedFalse {
    std::string_view section;
    std::string_view field;
};
// Booleans the JSON leaves out when false; a present section states them explicitly.
constexpr std::array<ForcedFalse, 6> kConfigForcedFalse{{
    {"bluetooth", "enabled"},
    {"lora", "sx126xRxBoostedGain"},
    {"lora", "txEnabled"},
    {"lora", "usePreset"},
    {"position", "positionBroadcastSmartEnabled"},
    {"security", "serialEnabled"},
}};
constexpr ForcedFalse kModuleForcedFalse{"mqtt", "encryptionEnabled"};

void force_false(Json& sections, const ForcedFalse& row) {
    auto it = sections.find(row.section);
    if (it == sections.end() || !it->is_object()) return;
    if (!it->contains(row.field)) (*it)[std::string(row.field)] = false;
}

// The rendered sections as a mapping without "version"; not a mapping counts as empty.
Json sections_of(Json rendered) {
    if (!rendered.is_object()) return Json::object();
    rendered.erase("version");
    return rendered;
}

void prefix_base64(Json& value) {
    if (value.is_string()) value = "base64:" + value.get<std::string>();
}

// A plain field's default as the protobuf JSON writer would render it if it wrote defaults.
Json default_value(const proto::FieldInfo& field) {
    switch (field.type) {
        case proto::FieldType::Double:
        case proto::FieldType::Float:
            return 0.0;
        case proto::FieldType::Int64:
        case proto::FieldType::Sint64:
        case proto::FieldType::Sfixed64:
        case proto::FieldType::Uint64:
        case proto::FieldType::Fixed64:
            return "0";
        case proto::FieldType::Bool:
            return false;
        case proto::FieldType::String:
        case proto::FieldType::Bytes:
            return "";
        case proto::FieldType::Enum:
            if (field.enumeration)
                if (auto name = field.enumeration->name_of(0)) return std::string(*name);
            return 0;
        default:
            return 0;
    }
}

// Every plain and list field of a rendered record that the writer left out at its default is
// put in, nested records too: a document that names each field restores it exactly, since a
// reader changes only the fields a file names. Fields with presence and oneof members stay as
// rendered (absent is their default).
void put_defaults(Json& object, const proto::MessageInfo& info) {
    if (!object.is_object()) return;
    for (const proto::FieldInfo& field : info.field_span()) {
        if (field.oneof >= 0) continue;
        const auto it = object.find(field.json_name);
        switch (field.presence) {
            case proto::Presence::Implicit:
                if (it == object.end()) object[field.json_name] = default_value(field);
                break;
            case proto::Presence::Repeated:
                if (it == object.end()) object[field.json_name] = Json::array();
                break;
            case proto::Presence::Message:
                if (it != object.end() && field.message) put_defaults(*it, *field.message);
                break;
            default:
                break;
        }
    }
}

// The same for each section of a rendered LocalConfig or LocalModuleConfig.
// A float the radio holds as NaN or infinite renders as null, which no reader takes: it is
// written at its default.
void put_section_defaults(Json& sections, const char* message) {
    const proto::MessageInfo* info = proto::find_message(message);
    if (!info || !sections.is_object()) return;
    proto::drop_null_members(sections);
    for (auto& [key, section] : sections.items())
        for (const proto::FieldInfo& field : info->field_span())
            if (key == field.json_name && field.message) put_defaults(section, *field.message);
}

// --- the emitter ---

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool lower_equals(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A text that reads back as the same text without quotes, under YAML 1.1 and 1.2 readers
// alike: it starts with a letter, holds only a few punctuation marks, and is no boolean or null.
bool plain_safe(std::string_view text) {
    if (text.empty() || !is_letter(text.front()) || text.back() == ' ' || text.back() == ':')
        return false;
    for (std::string_view word : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"})
        if (lower_equals(text, word)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_letter(c) || is_digit(c)) continue;
        switch (c) {
            case '_':
            case '-':
            case '.':
            case '/':
            case '+':
            case '=':
                continue;
            case ':':  // an indicator only before a space
                if (i + 1 < text.size() && text[i + 1] == ' ') return false;
                continue;
            case '#':  // a comment only after a space
                if (text[i - 1] == ' ') return false;
                continue;
            case ' ':
                if (text[i - 1] == ' ') return false;
                continue;
            default:
                return false;
        }
    }
    return true;
}

void append_hex_escape(std::string& out, char kind, std::uint32_t cp, int digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// A double-quoted scalar: escapes for the backslash, the quote, controls, line breaks, the
// characters a reader refuses raw and the invisible ones (bidi and format characters, which a
// terminal would be steered by and `vantrel` would show as bytes); everything else, non-ASCII
// included, as it is.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case 0:
                    out += "\\0";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        append_hex_escape(out, 'x', c, 2);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t length = 0;
        const auto cp = utf8::decode_at(text, i, length);
        if (!cp) {  // left for the UTF-8 check of the whole document to refuse
            out += text[i++];
            continue;
        }
        if (*cp == 0x85)
            out += "\\N";
        else if (*cp == 0x2028)
            out += "\\L";
        else if (*cp == 0x2029)
            out += "\\P";
        else if (*cp < 0xA0)
            append_hex_escape(out, 'x', *cp, 2);
        else if (*cp == 0xFFFE || *cp == 0xFFFF || breaks_line(*cp))
            append_hex_escape(out, *cp <= 0xFFFF ? 'u' : 'U', *cp, *cp <= 0xFFFF ? 4 : 8);
        else
            out.append(text.substr(i, length));
        i += length;
    }
    out += '"';
}

void append_text(std::string& out, std::string_view text) {
    if (plain_safe(text))
        out.append(text);
    else
        append_quoted(out, text);
}

// Python's float layout, which YAML 1.1 readers need: always a point in the mantissa, a signed
// exponent of at least two digits, plain for exponents -4 to 15.
void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += ".nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-.inf" : ".inf";
        return;
    }
    const DecimalDigits d = shortest_digits(value);
    const std::string& digits = d.digits;
    const int n = static_cast<int>(digits.size());
    const int exponent = d.point - 1;
    if (d.negative) out += '-';
    if (exponent >= -4 && exponent < 16) {
        if (d.point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-d.point), '0');
            out += digits;
        } else if (d.point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(d.point - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(d.point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(d.point));
        }
        return;
    }
    out += digits[0];
    out += '.';
    out += n > 1 ? digits.substr(1) : "0";
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

void append_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_float(out, v.get<double>());
            break;
        case Json::value_t::string:
            append_text(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::object:
            out += "{}";
            break;
        case Json::value_t::array:
            out += "[]";
            break;
        default:
            out += "null";
            break;  // binary and discarded values never occur in a tree
    }
}

bool nested(const Json& v) {
    return (v.is_object() || v.is_array()) && !v.empty();
}

void append_mapping(std::string& out, const Json& map, std::size_t indent, bool open);
void append_sequence(std::string& out, const Json& list, std::size_t indent, bool open);

// The value after "key:"; sequences sit at the key's column, as PyYAML writes them.
void append_member_value(std::string& out, const Json& v, std::size_t indent) {
    if (v.is_object() && !v.empty()) {
        out += '\n';
        append_mapping(out, v, indent + 2, false);
    } else if (v.is_array() && !v.empty()) {
        out += '\n';
        append_sequence(out, v, indent, false);
    } else {
        out += ' ';
        append_scalar(out, v);
        out += '\n';
    }
}

// A key written longer than this (in bytes, so never in more characters) takes the explicit
// "? key" form: a reader takes an implicit key of at most 1024 characters.
constexpr std::size_t kMaxImplicitKeyBytes = 1000;

// Entries at column `indent`; when `open` the first one goes on the current line.
void append_mapping(std::string& out, const Json& map, std::size_t indent, bool open) {
    bool first = true;
    for (const auto& [key, v] : map.items()) {
        if (!(first && open)) out.append(indent, ' ');
        first = false;
        std::string key_text;
        append_text(key_text, key);
        if (key_text.size() <= kMaxImplicitKeyBytes) {
            out += key_text;
            out += ':';
            append_member_value(out, v, indent);
            continue;
        }
        out += "? " + key_text + "\n";
        out.append(indent, ' ');
        out += ':';
        if (nested(v)) {  // indented under the ":", a sequence too
            out += '\n';
            if (v.is_object())
                append_mapping(out, v, indent + 2, false);
            else
                append_sequence(out, v, indent + 2, false);
        } else {
            out += ' ';
            append_scalar(out, v);
            out += '\n';
        }
    }
}

void append_sequence(std::string& out, const Json& list, std::size_t indent, bool open) {
    bool first = true;
    for (const Json& item : list) {
        if (!(first && open)) out.append(indent, ' ');
        first = false;
        out += "- ";
        if (item.is_object() && nested(item)) {
            append_mapping(out, item, indent + 2, true);
        } else if (nested(item)) {
            append_sequence(out, item, indent + 2, true);
        } else {
            append_scalar(out, item);
            out += '\n';
        }
    }
}

}  // namespace

std::string yaml_block_text(const Json& value) {
    std::string out;
    if (value.is_object() && !value.empty())
        append_mapping(out, value, 0, false);
    else if (value.is_array() && !value.empty())
        append_sequence(out, value, 0, false);
    else {
        append_scalar(out, value);
        out += '\n';
    }
    return out;
}

Result<std::string> write_configure_yaml(const proto::DeviceProfile& profile) {
    Json doc = Json::object();
    auto put_text = [&](const char* key, const std::optional<std::string>& text) {
        if (text) doc[key] = *text;
    };
    // A name with nothing to see can't be set, so it isn't written to be restored.
    const auto shown = [](const std::optional<std::string>& name) {
        return name && shows_a_character(*name) ? name : std::nullopt;
    };
    put_text("owner", shown(profile.long_name));
    put_text("owner_short", shown(profile.short_name));
    put_text("channel_url", profile.channel_url);
    put_text("canned_messages", profile.canned_messages);
    put_text("ringtone", profile.ringtone);

    if (const auto& p = profile.fixed_position) {
        // The double product, not a division by 1e7: the reader compares the exact values.
        const double lat = p->latitude_i ? static_cast<double>(*p->latitude_i) * 1e-7 : 0.0;
        const double lon = p->longitude_i ? static_cast<double>(*p->longitude_i) * 1e-7 : 0.0;
        if (lat != 0.0 || lon != 0.0) {
            Json location = {{"lat", lat}, {"lon", lon}};
            if (p->altitude && *p->altitude != 0) location["alt"] = *p->altitude;
            doc["location"] = std::move(location);
        }
    }

    if (profile.config) {
        Json sections =
            sections_of(VANTREL_TRY_VALUE(proto::local_config_to_json(*profile.config)));
        if (auto security = sections.find("security");
            security != sections.end() && security->is_object()) {
            for (const char* key : {"privateKey", "publicKey"})
                if (auto k = security->find(key); k != security->end()) prefix_base64(*k);
            if (auto admin = security->find("adminKey");
                admin != security->end() && admin->is_array())
                for (Json& k : *admin) prefix_base64(k);
        }
        if (!sections.empty()) {
            for (const auto& row : kConfigForcedFalse) force_false(sections, row);
            put_section_defaults(sections, "LocalConfig");
            doc["config"] = std::move(sections);
        }
    }

    if (profile.module_config) {
        Json sections = sections_of(
            VANTREL_TRY_VALUE(proto::local_module_config_to_json(*profile.module_config)));
        // Each module section the radio holds is written, at its defaults too, so a restore
        // sets it back to what it was.
        if (!sections.empty()) {
            force_false(sections, kModuleForcedFalse);
            put_section_defaults(sections, "LocalModuleConfig");
            doc["module_config"] = std::move(sections);
        }
    }

    std::string text(kConfigureYamlFirstLine);
    text += '\n';
    text += kExportNoteLine;
    text += '\n';
    text += yaml_block_text(doc);
    if (const auto bad = utf8::first_invalid(text))
        return fail(
            "The settings hold text that isn't valid UTF-8, so they can't be written as "
            "YAML",
            "invalid UTF-8 at offset " + std::to_string(*bad));
    return text;
}

}  // namespace vantrel::backup
