#include "backup/backup_open.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/age.h"
#include "backup/backup_document.h"
#include "backup/configure_yaml.h"
#include "backup/yaml_tree.h"
#include "changes/change.h"
#include "changes/value_range.h"
#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_values.h"
#include "proto/json_read.h"
#include "proto/tables.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::backup {

namespace {

// Documents may nest 128 levels, in JSON as in YAML (the parser counts the level it refuses).
constexpr json::ParseOptions kJsonOptions{.depth_limit = 129,
                                          .repeated_keys = json::RepeatedKeys::Reject};

// C0 control bytes other than tab, line feed, vertical tab, form feed and carriage return
// never occur in a settings text, but do in protobuf bytes that happen to be valid UTF-8.
bool holds_binary_controls(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 && (b < 0x09 || b > 0x0D);
    });
}

// The text opens with the configure document's own first line.
bool is_configure_export(std::string_view text) {
    if (!text.starts_with(kConfigureYamlFirstLine)) return false;
    const std::string_view rest = text.substr(kConfigureYamlFirstLine.size());
    return rest.starts_with('\n') || rest.starts_with("\r\n");
}

// --- keys a configure document's settings don't have ---

const proto::FieldInfo* field_for_key(const proto::MessageInfo& info, std::string_view key) {
    for (std::size_t i = 0; i < info.field_count; ++i)
        if (key == info.fields[i].json_name || key == info.fields[i].name) return &info.fields[i];
    return nullptr;
}

// The path to the first key under `value` that `info` has no field for, in key order.
std::optional<std::vector<std::string>> unknown_key_in(const proto::MessageInfo& info,
                                                       const Json& value) {
    if (!value.is_object()) return std::nullopt;
    for (const auto& item : value.items()) {
        const std::string key = item.key();
        const Json& member = item.value();
        const proto::FieldInfo* field = field_for_key(info, key);
        if (!field) return std::vector<std::string>{key};
        if (field->type != proto::FieldType::Message || !field->message) continue;
        const proto::MessageInfo& nested = *field->message;
        const auto inner = [&key,
                            &nested](const Json& v) -> std::optional<std::vector<std::string>> {
            auto path = unknown_key_in(nested, v);
            if (path) path->insert(path->begin(), key);
            return path;
        };
        if (member.is_array()) {
            for (const Json& element : member)
                if (auto path = inner(element)) return path;
        } else if (auto path = inner(member)) {
            return path;
        }
    }
    return std::nullopt;
}

// Where a key of a path first stands in the text, each key searched after the one before:
// the line (from 1) of the last key, or none when it isn't found as a key.
std::optional<std::size_t> key_line(std::string_view text, const std::vector<std::string>& path) {
    std::size_t from = 0;
    std::size_t at = std::string_view::npos;
    for (const std::string& key : path) {
        at = std::string_view::npos;
        for (std::size_t found = text.find(key, from); found != std::string_view::npos;
             found = text.find(key, found + 1)) {
            const char before = found == 0 ? '\n' : text[found - 1];
            std::size_t after = found + key.size();
            if (after < text.size() && (text[after] == '"' || text[after] == '\'')) ++after;
            while (after < text.size() && text[after] == ' ') ++after;
            const bool starts = before == ' ' || before == '\n' || before == '\t' ||
                                before == '"' || before == '\'' || before == '{' || before == ',';
            if (starts && after < text.size() && text[after] == ':') {
                at = found;
                break;
            }
        }
        if (at == std::string_view::npos) return std::nullopt;
        from = at + key.size();
    }
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
}

// The keys a configure document is read by; "format" names another version of the program's
// own document.
constexpr std::string_view kConfigureKeys[] = {
    "canned_messages", "channelUrl", "channel_url", "config",     "location",
    "module_config",   "owner",      "owner_short", "ownerShort", "ringtone"};

bool is_configure_key(std::string_view key) {
    return std::find(std::begin(kConfigureKeys), std::end(kConfigureKeys), key) !=
           std::end(kConfigureKeys);
}

// "Line 3: " for where the path's last key stands in the text, or nothing.
std::string line_of(std::string_view text, const std::vector<std::string>& path) {
    const auto line = key_line(text, path);
    return line ? "Line " + std::to_string(*line) + ": " : std::string();
}

constexpr std::string_view kNothingChanged = " Nothing was changed.";

// The first value under `value` that its setting can't take: the keys to it as written, and
// the sentence ("lora.hop_limit must be a whole number from 0 to 7, not -1."). The readers of
// the sections are asked about each value, so what this passes they read; an enumeration
// number our tables lack and a float that is no number (.nan) read, and are judged against
// the destination later (`backup_to_changes`).
struct ValueRefusal {
    std::vector<std::string> path;
    std::string message;
};

std::string enum_names(const proto::EnumInfo& e) {
    std::string out;
    for (std::size_t i = 0; i < e.value_count; ++i)
        out += std::string(i ? ", " : "") + e.values[e.declaration_order[i]].name;
    return out;
}

// Whether the scalar reader of the field's type takes the value.
bool scalar_reads(proto::FieldType type, const Json& v) {
    using proto::FieldType;
    switch (type) {
        case FieldType::Double:
        case FieldType::Float:
            return proto::number_or_string_f64(v).ok();
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return proto::number_or_string_i64(v).ok();
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return proto::number_or_string_u64(v).ok();
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return proto::number_or_string_u32(v).ok();
        case FieldType::Int32:
        case FieldType::Sint32:
        case FieldType::Sfixed32:
            return proto::number_or_string_i32(v).ok();
        case FieldType::Bool:
            return v.is_boolean();
        case FieldType::String:
            return v.is_string();
        case FieldType::Bytes:
            // The prefix our writer puts before a key is stripped before the reader sees it.
            if (v.is_string() && v.get_ref<const std::string&>().starts_with("base64:"))
                return proto::bytes_from_base64(Json(v.get_ref<const std::string&>().substr(7)))
                    .ok();
            return proto::bytes_from_base64(v).ok();
        default:
            return true;
    }
}

std::optional<std::string> refused_scalar(const proto::MessageInfo& info,
                                          const proto::FieldInfo& field, const Json& v,
                                          const std::string& name) {
    using proto::FieldType;
    const std::string shown = changes::shown_setting_value(v);
    if (field.type == FieldType::Enum && field.enumeration) {
        const proto::EnumInfo& e = *field.enumeration;
        if (v.is_string()) {
            if (e.number_of(v.get_ref<const std::string&>())) return std::nullopt;
            return name + " has no value called " + one_line(v.get_ref<const std::string&>(), 60) +
                   ". Choices are: " + enum_names(e) + ".";
        }
        if (proto::enum_from_json(e, v, proto::ReadTexts::Settings, proto::EnumNumbers::any))
            return std::nullopt;
        return name + " must be one of " + enum_names(e) + ", not " + shown + ".";
    }
    const auto range = changes::value_range(info, field);
    if (!scalar_reads(field.type, v)) {
        if (range) return changes::range_refusal(name, *range, v).message;
        switch (field.type) {
            case FieldType::Double:
            case FieldType::Float:
                return name + " must be a number, not " + shown + ".";
            case FieldType::Bool:
                return name + " must be true or false, not " + shown + ".";
            case FieldType::String:
                return name + " must be text, not " + shown + " (put it in quotes).";
            case FieldType::Bytes:
                return name + " must be base64 text, not " + shown + ".";
            default:
                return name + " can't be " + shown + ".";
        }
    }
    // 0 is the field's default, what a radio holds where it was never set (our exports write it
    // so), whatever the range of values a person may set.
    if (!range || changes::is_zero_number(v)) return std::nullopt;
    if (auto in_range = changes::check_value_in_range(name, *range, v); !in_range)
        return in_range.message();
    return std::nullopt;
}

std::optional<ValueRefusal> refused_value_in(const proto::MessageInfo& info, const Json& value,
                                             const std::string& setting) {
    if (!value.is_object()) return std::nullopt;
    std::vector<const proto::FieldInfo*> seen;
    for (const auto& item : value.items()) {
        const std::string key = item.key();
        const proto::FieldInfo* field = field_for_key(info, key);
        if (!field) continue;
        const std::string name = setting.empty() ? field->name : setting + "." + field->name;
        const auto refused = [&](std::string message) {
            return ValueRefusal{{key}, std::move(message)};
        };
        // Both spellings of one field, or two members of one choice.
        for (const proto::FieldInfo* other : seen) {
            if (other == field)
                return refused(name + " is given twice (as " + field->json_name + " and " +
                               field->name + "); keep one.");
            if (field->presence == proto::Presence::Oneof &&
                other->presence == proto::Presence::Oneof && other->oneof == field->oneof)
                return refused(name + " and " + other->name +
                               " are two choices of one setting; keep one.");
        }
        seen.push_back(field);
        const Json& member = item.value();
        const bool may_be_null = field->presence == proto::Presence::Optional ||
                                 field->presence == proto::Presence::Message ||
                                 field->presence == proto::Presence::Oneof;
        if (member.is_null() && may_be_null) continue;
        const auto check = [&](const Json& element) -> std::optional<ValueRefusal> {
            if (field->type == proto::FieldType::Message && field->message) {
                if (!element.is_object())
                    return refused(name +
                                   " is a group of settings: give its settings on the "
                                   "lines under it, not " +
                                   changes::shown_setting_value(element) + ".");
                auto inner = refused_value_in(*field->message, element, name);
                if (inner) inner->path.insert(inner->path.begin(), key);
                return inner;
            }
            if (auto message = refused_scalar(info, *field, element, name))
                return refused(std::move(*message));
            return std::nullopt;
        };
        if (field->presence == proto::Presence::Repeated) {
            if (!member.is_array())
                return refused(name +
                               " is a list: give its values as a list ([a, b] or lines "
                               "starting with -), not " +
                               changes::shown_setting_value(member) + ".");
            for (const Json& element : member)
                if (auto refusal = check(element)) return refusal;
        } else if (auto refusal = check(member)) {
            return refusal;
        }
    }
    return std::nullopt;
}

// A configure document is checked whole before anything of it is read: each top-level key is
// one it is read by, "config" and "module_config" hold only settings the schema has and
// numbers those settings take, and an owner name shows a character. A mistake is refused with
// its line rather than read as nothing (or sent as a number the radio would wrap).
Status check_setting_keys(std::string_view text, const Json& document) {
    if (!document.is_object()) return {};
    if (const Json* format = json::json_member(document, "format");
        format && format->is_string() && format->get_ref<const std::string&>() == kOwnBackupFormat)
        return {};
    const bool configure =
        std::any_of(document.items().begin(), document.items().end(),
                    [](const auto& item) { return is_configure_key(item.key()); });
    if (!configure) return {};  // some other program's document, refused as unrecognised
    for (const auto& item : document.items()) {
        const std::string key = item.key();
        if (key == "format" || is_configure_key(key)) continue;
        return fail(line_of(text, {key}) + one_line(key, 60) +
                    " isn't a key of a configure file; check its spelling." +
                    std::string(kNothingChanged));
    }
    for (const char* name : {"owner", "owner_short", "ownerShort"}) {
        const Json* value = json::json_member(document, name);
        if (!value || !value->is_string()) continue;
        const std::string& given = value->get_ref<const std::string&>();
        if (!shows_a_character(given))
            return fail(line_of(text, {name}) + name +
                        " has no character to see; give it a name or leave it out." +
                        std::string(kNothingChanged));
        // As the writer will take it: trimmed of white space at both ends.
        const bool short_name = std::string_view(name) != "owner";
        if (auto fault = changes::owner_name_fault(short_name, trim(given)))
            return fail(line_of(text, {name}) + *fault + "." + std::string(kNothingChanged));
    }
    struct Part {
        const char* key;
        const char* message;
    };
    for (const Part part :
         {Part{"config", "LocalConfig"}, Part{"module_config", "LocalModuleConfig"}}) {
        const Json* value = json::json_member(document, part.key);
        const proto::MessageInfo* info = proto::find_message(part.message);
        if (!value || !info) continue;
        auto path = unknown_key_in(*info, *value);
        if (!path) continue;
        path->insert(path->begin(), part.key);
        std::string dotted;
        for (std::size_t i = 0; i + 1 < path->size(); ++i) dotted += (i ? "." : "") + (*path)[i];
        return fail(line_of(text, *path) + one_line(path->back(), 60) + " isn't a setting of " +
                    one_line(dotted, 80) + "; check its spelling." + std::string(kNothingChanged));
    }
    for (const Part part :
         {Part{"config", "LocalConfig"}, Part{"module_config", "LocalModuleConfig"}}) {
        const Json* value = json::json_member(document, part.key);
        const proto::MessageInfo* info = proto::find_message(part.message);
        if (!value || !info) continue;
        if (!value->is_object())
            return fail(line_of(text, {part.key}) + part.key +
                        " must hold sections of settings on the lines under it (like lora:), "
                        "not " +
                        changes::shown_setting_value(*value) + "." + std::string(kNothingChanged));
        auto refusal = refused_value_in(*info, *value, "");
        if (!refusal) continue;
        refusal->path.insert(refusal->path.begin(), part.key);
        return fail(line_of(text, refusal->path) + refusal->message + std::string(kNothingChanged));
    }
    return {};
}

// The fields a section names, as `named_fields` gives them, each leaf the line (from 1) its
// key stands on, where the text shows it.
Json named_lines(std::string_view text, const Json& tree, std::vector<std::string>& path) {
    Json out = Json::object();
    if (!tree.is_object()) return out;
    for (const auto& [key, value] : tree.items()) {
        path.push_back(key);
        const std::string camel = json::snake_to_camel(key);
        if (value.is_object()) {
            out[camel] = named_lines(text, value, path);
        } else if (const auto line = key_line(text, path)) {
            out[camel] = *line;
        } else {
            out[camel] = true;
        }
        path.pop_back();
    }
    return out;
}

// `read_backup_document`, with the lines of a configure document's fields put in `named`, so
// that a later refusal can name the line.
Result<proto::DeviceProfile> read_with_lines(std::string_view text, Json tree, Json* named) {
    Json lines;
    if (named && tree.is_object()) {
        lines = Json::object();
        for (const auto& [key, name] :
             {std::pair{"config", "config"}, std::pair{"module_config", "moduleConfig"}}) {
            std::vector<std::string> path{key};
            if (const Json* part = json::json_member(tree, key))
                lines[name] = named_lines(text, *part, path);
        }
    }
    auto profile = VANTREL_TRY_VALUE(read_backup_document(std::move(tree), named));
    if (named && named->is_object() && lines.is_object())
        for (const auto& [key, value] : lines.items()) (*named)[key] = value;
    return profile;
}

Result<proto::DeviceProfile> decode_profile(std::span<const std::uint8_t> bytes) {
    auto profile = proto::decode_device_profile(bytes);
    if (!profile.ok()) return fail(std::string(kUnrecognisedFileText), profile.error().text());
    return std::move(profile).value();
}

}  // namespace

Result<proto::DeviceProfile> open_backup_file(std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& passphrase,
                                              Json* named) {
    if (named) *named = nullptr;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with(kAgeVersionLine)) {
        if (!passphrase) return fail(std::string(kEncryptedBackupText));
        auto plain = VANTREL_TRY_VALUE(age_decrypt(bytes, *passphrase));
        return open_backup_file(plain, std::nullopt, named);
    }
    if (!utf8::valid(text) || holds_binary_controls(text)) return decode_profile(bytes);

    const std::string_view stripped = trim_start(text);
    if (stripped.empty()) return decode_profile(bytes);
    if (stripped.front() == '{') {
        auto tree = VANTREL_TRY_VALUE(json::parse_json(stripped, kJsonOptions));
        VANTREL_TRY(check_setting_keys(text, tree));
        return read_with_lines(text, std::move(tree), named);
    }
    const bool looks_like_yaml = stripped.front() == '#' ||
                                 stripped.find("config:") != std::string_view::npos ||
                                 stripped.find("owner:") != std::string_view::npos;
    // Text without those marks is a configure document all the same when it reads as a mapping
    // (a file of only a channel link or a location).
    std::optional<Result<Json>> parsed;
    if (!looks_like_yaml) {
        parsed = parse_yaml_document(stripped);
        if (!*parsed || !(*parsed)->is_object() || (*parsed)->empty()) return decode_profile(bytes);
    }
    {
        auto tree = parsed ? std::move(*parsed) : parse_yaml_document(stripped);
        if (!tree) return prefixed(kInvalidYamlPrefix, tree);
        // Our export of a profile with nothing set: the first line and an empty mapping.
        if (tree->is_object() && tree->empty() && is_configure_export(text))
            return proto::DeviceProfile{};
        VANTREL_TRY(check_setting_keys(text, *tree));
        return read_with_lines(text, std::move(*tree), named);
    }
}

}  // namespace vantrel::backup
