#include "backup/backup_open.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/age.h"
#include "backup/backup_document.h"
#include "backup/configure_yaml.h"
#include "backup/yaml_tree.h"
#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_values.h"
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

// The program's own document: its first line, then the whole-sections line.
bool is_whole_export(std::string_view text) {
    if (!is_configure_export(text)) return false;
    std::string_view rest = text.substr(kConfigureYamlFirstLine.size());
    rest.remove_prefix(rest.starts_with('\n') ? 1 : 2);
    if (!rest.starts_with(kWholeSectionsLine)) return false;
    rest.remove_prefix(kWholeSectionsLine.size());
    return rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n");
}

// Our document leaves out a module section whose settings are all at their defaults: each
// section a backup carries is then there, at its defaults, so a restore resets it too.
void complete_module_sections(proto::DeviceProfile& profile) {
    auto& m = profile.module_config ? *profile.module_config : profile.module_config.emplace();
    const auto fill = [](auto& section) {
        if (!section) section.emplace();
    };
    fill(m.mqtt);
    fill(m.serial);
    fill(m.external_notification);
    fill(m.store_forward);
    fill(m.range_test);
    fill(m.telemetry);
    fill(m.canned_message);
    fill(m.audio);
    fill(m.remote_hardware);
    fill(m.neighbor_info);
    fill(m.ambient_lighting);
    fill(m.detection_sensor);
    fill(m.paxcounter);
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

// A configure document's "config" and "module_config" hold only settings the schema has: a
// misspelt key is refused with its line, rather than read as nothing.
Status check_setting_keys(std::string_view text, const Json& document) {
    if (!document.is_object()) return {};
    if (const Json* format = json::json_member(document, "format");
        format && format->is_string() && format->get_ref<const std::string&>() == kOwnBackupFormat)
        return {};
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
        const auto line = key_line(text, *path);
        return fail((line ? "Line " + std::to_string(*line) + ": " : std::string()) +
                    one_line(path->back(), 60) + " isn't a setting of " + one_line(dotted, 80) +
                    "; check its spelling. Nothing was changed.");
    }
    return {};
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
        VANTREL_TRY(check_setting_keys(stripped, tree));
        return read_backup_document(std::move(tree), named);
    }
    if (stripped.front() == '#' || stripped.find("config:") != std::string_view::npos ||
        stripped.find("owner:") != std::string_view::npos) {
        auto tree = parse_yaml_document(stripped);
        if (!tree) return prefixed(kInvalidYamlPrefix, tree);
        // Our export of a profile with nothing set: the first line and an empty mapping.
        if (tree->is_object() && tree->empty() && is_configure_export(text))
            return proto::DeviceProfile{};
        VANTREL_TRY(check_setting_keys(stripped, *tree));
        auto profile = VANTREL_TRY_VALUE(read_backup_document(std::move(*tree), named));
        if (is_whole_export(text)) {
            if (named) *named = nullptr;
            complete_module_sections(profile);
        }
        return profile;
    }
    return decode_profile(bytes);
}

}  // namespace vantrel::backup
