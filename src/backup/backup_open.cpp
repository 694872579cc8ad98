#include "backup/backup_open.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backup/age.h"
#include "backup/backup_document.h"
#include "backup/configure_yaml.h"
#include "backup/yaml_tree.h"
#include "json/json_parse.h"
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
        return read_backup_document(std::move(tree), named);
    }
    if (stripped.front() == '#' || stripped.find("config:") != std::string_view::npos ||
        stripped.find("owner:") != std::string_view::npos) {
        auto tree = parse_yaml_document(stripped);
        if (!tree) return prefixed(kInvalidYamlPrefix, tree);
        // Our export of a profile with nothing set: the first line and an empty mapping.
        if (tree->is_object() && tree->empty() && is_configure_export(text))
            return proto::DeviceProfile{};
        return read_backup_document(std::move(*tree), named);
    }
    return decode_profile(bytes);
}

}  // namespace vantrel::backup
