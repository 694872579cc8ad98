#include "vault/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "util/base64.h"
#include "vault/files.h"
#include "vault/sodium_ready.h"

namespace vantrel::vault {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kSettingsLimit = 64 * 1024;
constexpr std::uint64_t kKeyFileLimit = 4096;
constexpr std::uint64_t kSealedLimit = (std::uint64_t{1} << 38) + 64;
constexpr int kMaxJsonDepth = 64;
constexpr int kMaxFolderDepth = 32;

const char kKeyringMissing[] =
    "Vantrel's storage key isn't in the system keyring (is the keyring unlocked?)";
const char kKeyFileMissing[] = "The storage key file is missing";
const char kDamagedKey[] = "damaged storage key";
const char kNoKeyForVaults[] =
    "storage.json is missing and no storage key was found for the stored data, so no new key was "
    "made "
    "(a new key would make the stored data unreadable)";

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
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
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

struct JsonRefused {
    std::string message;
};

Result<std::uint32_t> read_u32(const json& value, const char* key) {
    if (!value.is_number_unsigned() &&
        !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return fail(std::string("\"") + key + "\" must be an unsigned 32-bit integer");
    const auto n = value.get<std::uint64_t>();
    if (n > 0xffffffffu)
        return fail(std::string("\"") + key + "\" must be an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(n);
}

Result<bool> read_bool(const json& value, const char* key) {
    if (!value.is_boolean()) return fail(std::string("\"") + key + "\" must be true or false");
    return value.get<bool>();
}

Result<std::optional<std::string>> read_text_or_null(const json& value, const char* key) {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return fail(std::string("\"") + key + "\" must be a text or null");
    return std::optional<std::string>(value.get<std::string>());
}

Error with_context(const char* context, const Error& cause) {
    return fail(std::string(context) + ": " + cause.message, cause.cause);
}

Result<std::optional<SecureBytes>> read_key_file(const fs::path& path) {
    bool too_large = false;
    auto content = read_whole_file(path, kKeyFileLimit, &too_large);
    if (!content) {
        if (too_large) return fail(kDamagedKey);
        return with_context(kKeyFileMissing, content.error());
    }
    if (!content->has_value()) return std::optional<SecureBytes>{};
    const Bytes& bytes = **content;
    auto decoded =
        base64_decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    secure_zero((*content)->data(), (*content)->size());
    if (!decoded) return std::move(decoded).error();
    return std::optional<SecureBytes>(std::move(*decoded));
}

// A new storage: reuses a key that already exists (the settings file was lost), so that sealed
// files stay readable; makes a new key only when no sealed data could depend on an old one.
Result<std::shared_ptr<Storage>> create_storage(
    const fs::path& folder, std::shared_ptr<platform::CredentialStore> credentials,
    std::string service) {
    auto storage = std::make_shared<Storage>(folder, Meta{}, credentials, std::move(service));
    struct Candidate {
        Key32 key;
        bool from_file;
    };
    std::vector<Candidate> candidates;
    if (credentials) {
        auto secret = credentials->read_secret(storage->service, kCredentialUser);
        if (secret && secret->size() == 32)
            candidates.push_back(
                {Key32(std::span<const std::uint8_t, 32>(secret->data(), 32)), false});
    }
    if (auto file = read_key_file(folder / kKeyFile);
        file && file->has_value() && (*file)->size() == 32)
        candidates.push_back({Key32(std::span<const std::uint8_t, 32>((*file)->data(), 32)), true});
    const auto vaults = collect_files_with_extension(folder, "vault");

    if (!candidates.empty()) {
        std::size_t chosen = 0;
        if (!vaults.empty() && candidates.size() > 1) {
            auto data = read_whole_file(vaults.front(), kSealedLimit);
            for (std::size_t i = 0; data && data->has_value() && i < candidates.size(); ++i) {
                if (unseal_bytes(candidates[i].key.span(), **data)) {
                    chosen = i;
                    break;
                }
            }
        }
        // The key stays where it is; only the settings are written anew.
        {
            std::lock_guard lock(storage->settings_mutex);
            storage->meta.key_file = candidates[chosen].from_file;
        }
        storage->load_key(candidates[chosen].key.span());
        VANTREL_TRY(storage_settings_write(*storage));
        storage_rekey_recover(*storage);
        return storage;
    }
    if (!vaults.empty()) return fail(kNoKeyForVaults);

    const Key32 key = random_key_32();
    VANTREL_TRY(store_data_key(*storage, key.span()));
    storage->load_key(key.span());
    VANTREL_TRY(storage_settings_write(*storage));
    return storage;
}

void collect_into(const fs::path& folder, std::string_view extension, int depth,
                  std::vector<fs::path>& out) {
    if (depth > kMaxFolderDepth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool link = entry.is_symlink(type_ec);
        const bool directory = !type_ec && !link && entry.is_directory(type_ec) && !type_ec;
        if (directory) {
            collect_into(entry.path(), extension, depth + 1, out);
            continue;
        }
        const std::string name = entry.path().filename().string();
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 &&
            std::string_view(name).substr(dot + 1) == extension)
            out.push_back(entry.path());
    }
}

}  // namespace

std::string render_meta(const Meta& meta) {
    std::string out = "{\n  \"version\": ";
    out += std::to_string(meta.version);
    out += ",\n  \"mode\": ";
    out += meta.mode == StorageMode::keyring ? "\"keyring\"" : "\"passphrase\"";
    out += ",\n  \"keyFile\": ";
    out += meta.key_file ? "true" : "false";
    out += ",\n  \"salt\": ";
    append_optional_string(out, meta.salt);
    out += ",\n  \"wrapped\": ";
    append_optional_string(out, meta.wrapped);
    out += ",\n  \"retentionDays\": ";
    out += meta.retention_days ? std::to_string(*meta.retention_days) : "null";
    out += ",\n  \"keepLogs\": ";
    out += meta.keep_logs ? "true" : "false";
    out += "\n}";
    return out;
}

Result<Meta> parse_meta(std::string_view text) {
    json doc;
    try {
        // Tracks the keys of each open object to refuse repeated keys, and caps the nesting.
        std::vector<std::set<std::string>> open_objects;
        doc = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
            if (depth > kMaxJsonDepth) throw JsonRefused{"the settings are nested too deeply"};
            if (event == json::parse_event_t::object_start) open_objects.emplace_back();
            if (event == json::parse_event_t::object_end && !open_objects.empty())
                open_objects.pop_back();
            if (event == json::parse_event_t::key && !open_objects.empty()) {
                const std::string key = parsed.get<std::string>();
                if (!open_objects.back().insert(key).second)
                    throw JsonRefused{"duplicate field \"" + key + "\""};
            }
            return true;
        });
    } catch (const JsonRefused& refused) {
        return fail(refused.message);
    } catch (const json::exception& e) {
        std::string message = e.what();
        if (const auto end = message.find("] ");
            message.starts_with("[json.exception.") && end != std::string::npos)
            message.erase(0, end + 2);
        return fail(message);
    }
    if (!doc.is_object()) return fail("the settings must be a JSON object");
    Meta meta;
    const auto version = doc.find("version");
    if (version == doc.end()) return fail("missing field \"version\"");
    auto v = read_u32(*version, "version");
    if (!v) return std::move(v).error();
    meta.version = *v;
    const auto mode = doc.find("mode");
    if (mode == doc.end()) return fail("missing field \"mode\"");
    if (mode->is_string() && mode->get<std::string>() == "keyring")
        meta.mode = StorageMode::keyring;
    else if (mode->is_string() && mode->get<std::string>() == "passphrase")
        meta.mode = StorageMode::passphrase;
    else
        return fail("\"mode\" must be \"keyring\" or \"passphrase\"");
    if (const auto it = doc.find("keyFile"); it != doc.end()) {
        auto b = read_bool(*it, "keyFile");
        if (!b) return std::move(b).error();
        meta.key_file = *b;
    }
    for (auto [key, field] : {std::pair{"salt", &meta.salt}, std::pair{"wrapped", &meta.wrapped}}) {
        if (const auto it = doc.find(key); it != doc.end()) {
            auto t = read_text_or_null(*it, key);
            if (!t) return std::move(t).error();
            *field = std::move(*t);
        }
    }
    if (const auto it = doc.find("retentionDays"); it != doc.end() && !it->is_null()) {
        auto d = read_u32(*it, "retentionDays");
        if (!d) return std::move(d).error();
        meta.retention_days = *d;
    }
    if (const auto it = doc.find("keepLogs"); it != doc.end()) {
        auto b = read_bool(*it, "keepLogs");
        if (!b) return std::move(b).error();
        meta.keep_logs = *b;
    }
    return meta;
}

Result<std::shared_ptr<Storage>> storage_open(
    const fs::path& folder, std::shared_ptr<platform::CredentialStore> credentials,
    std::string service) {
    VANTREL_TRY(create_private_folders(folder));
    bool too_large = false;
    auto text = read_whole_file(folder / kSettingsFile, kSettingsLimit, &too_large);
    if (!text) {
        if (too_large) return with_context("storage.json is damaged", text.error());
        return std::move(text).error();
    }
    if (!text->has_value())
        return create_storage(folder, std::move(credentials), std::move(service));
    const Bytes& bytes = **text;
    auto meta =
        parse_meta(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!meta) return with_context("storage.json is damaged", meta.error());

    auto storage = std::make_shared<Storage>(folder, std::move(*meta), std::move(credentials),
                                             std::move(service));
    if (storage->meta.mode == StorageMode::passphrase) return storage;

    SecureBytes key;
    if (storage->meta.key_file) {
        auto file = read_key_file(folder / kKeyFile);
        if (!file) return std::move(file).error();
        if (!file->has_value())
            return with_context(kKeyFileMissing, file_error(ENOENT, folder / kKeyFile));
        key = std::move(**file);
    } else {
        if (!storage->credentials)
            return with_context(kKeyringMissing,
                                fail("No credential store is available on this system"));
        auto secret = storage->credentials->read_secret(storage->service, kCredentialUser);
        if (!secret) return with_context(kKeyringMissing, secret.error());
        key = std::move(*secret);
    }
    if (key.size() != 32) return fail(kDamagedKey);
    storage->load_key(std::span<const std::uint8_t, 32>(key.data(), 32));
    storage_rekey_recover(*storage);
    return storage;
}

Status store_data_key(Storage& storage, std::span<const std::uint8_t, 32> key,
                      bool keep_old_key_file) {
    const fs::path key_path = storage.folder / kKeyFile;
    if (storage.credentials &&
        storage.credentials->set_secret(storage.service, kCredentialUser, key)) {
        auto back = storage.credentials->read_secret(storage.service, kCredentialUser);
        if (back && back->size() == key.size() &&
            std::memcmp(back->data(), key.data(), key.size()) == 0) {
            if (!keep_old_key_file) (void)::unlink(key_path.c_str());
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.key_file = false;
            return {};
        }
    }
    // Replaced through a flushed temporary file: a crash mid-write must not lose the only key.
    std::string text = base64_encode(key);
    auto written =
        replace_file(key_path, with_extension(key_path, "key.tmp"),
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    secure_zero(text.data(), text.size());
    if (!written) return written;
    std::lock_guard lock(storage.settings_mutex);
    storage.meta.key_file = true;
    return {};
}

void forget_data_key(Storage& storage) {
    if (storage.credentials)
        (void)storage.credentials->delete_secret(storage.service, kCredentialUser);
    const fs::path key_path = storage.folder / kKeyFile;
    if (::unlink(key_path.c_str()) == 0) flush_folder(storage.folder);
}

Status storage_settings_write(Storage& storage) {
    std::string text;
    {
        std::lock_guard lock(storage.settings_mutex);
        text = render_meta(storage.meta);
    }
    const fs::path path = storage.folder / kSettingsFile;
    // In passphrase mode this file holds the only wrapped copy of the key: flushed, then renamed.
    return replace_file(path, with_extension(path, "json.tmp"),
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool storage_uses_passphrase(Storage& storage) {
    std::lock_guard lock(storage.settings_mutex);
    return storage.meta.mode == StorageMode::passphrase;
}

StorageStatus read_storage_status(Storage& storage) {
    std::lock_guard lock(storage.settings_mutex);
    return StorageStatus{storage.meta.mode, storage.has_key(), storage.meta.key_file,
                         storage.meta.retention_days};
}

std::optional<std::uint32_t> storage_retention_days(Storage& storage) {
    std::lock_guard lock(storage.settings_mutex);
    return storage.meta.retention_days;
}

bool storage_keep_logs(Storage& storage) {
    std::lock_guard lock(storage.settings_mutex);
    return storage.meta.keep_logs;
}

Status storage_set_keep_logs(Storage& storage, bool keep) {
    {
        std::lock_guard lock(storage.settings_mutex);
        storage.meta.keep_logs = keep;
    }
    return storage_settings_write(storage);
}

Key32 random_key_32() {
    (void)sodium_ready();
    Key32 key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    return key;
}

void storage_rekey_recover(Storage& storage) {
    const std::optional<Key32> key = storage.copy_key();
    if (!key) return;
    for (const fs::path& staged : collect_files_with_extension(storage.folder, "rekey")) {
        auto data = read_whole_file(staged, kSealedLimit);
        const bool opens =
            data && data->has_value() && unseal_bytes(key->span(), **data).has_value();
        if (opens)
            (void)rename_durably(staged, with_extension(staged, "vault"));
        else if (::unlink(staged.c_str()) == 0)
            flush_folder(staged.parent_path());
    }
}

std::vector<fs::path> collect_files_with_extension(const fs::path& folder,
                                                   std::string_view extension) {
    std::vector<fs::path> out;
    collect_into(folder, extension, 0, out);
    return out;
}

}  // namespace vantrel::vault
