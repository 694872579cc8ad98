/*
 * Opens or creates a storage folder and looks after its settings file, storage.json, and the place
 * its data key is kept: the system keyring or a base64 key file. storage_open takes the folder
 * lock first, then either parses the settings and loads the key they point to, or, without
 * settings, hands over to create_storage, which looks for a surviving key before it makes a new
 * one. Once a key is loaded, storage_rekey_recover settles the staged files an interrupted re-key
 * left. The functions that work on an open storage share its meta under settings_mutex. Storing a
 * key changes meta in memory only, so storage_settings_write has to follow before the change
 * lasts.
 */
#include "vault/settings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "log/log.h"
#include "util/base64.h"
#include "util/text.h"
#include "vault/files.h"
#include "vault/journal.h"
#include "vault/sodium_ready.h"

namespace vantrel::vault {

namespace fs = std::filesystem;
using vantrel::Json;

namespace {

const log::Target settings_log{"vantrel_zozi_lib::vault"};

constexpr std::uint64_t kSettingsLimit = 64 * 1024;
// Ample for a key file: 32 bytes take at most 44 characters of base64.
constexpr std::uint64_t kKeyFileLimit = 4096;
constexpr std::size_t kMaxJsonDepth = 64;
// The starting folder counts as depth 0, so a file up to 32 folders below it is still found.
constexpr int kMaxFolderDepth = 32;

const char kKeyringMissing[] =
    "Vantrel's storage key isn't in the system keyring (is the keyring unlocked?)";
const char kKeyFileMissing[] = "The storage key file is missing";
const char kDamagedKey[] = "damaged storage key";
const char kNoKeyForVaults[] =
    "storage.json is missing and no storage key was found for the stored data, so no new key was "
    "made "
    "(a new key would make the stored data unreadable)";

// Returns a bare Error, which converts to whatever Result the calling reader returns.
Error unsigned_expected(const char* key) {
    return fail(std::string("\"") + key + "\" must be an unsigned 32-bit integer");
}

Result<std::uint32_t> read_u32(const Json& value, const char* key) {
    const auto read = json::read_json_integer<std::uint32_t>(value);
    if (!read.value) return unsigned_expected(key);
    return *read.value;
}

Result<bool> read_bool(const Json& value, const char* key) {
    if (!value.is_boolean()) return fail(std::string("\"") + key + "\" must be true or false");
    return value.get<bool>();
}

// Null gives nullopt, and so does an absent member through read_member's fallback, so the two mean
// the same to parse_meta.
Result<std::optional<std::string>> read_text_or_null(const Json& value, const char* key) {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return fail(std::string("\"") + key + "\" must be a text or null");
    return std::optional<std::string>(value.get<std::string>());
}

// A value that isn't a string compares unequal to both names and ends in the error too.
Result<StorageMode> read_mode(const Json& value) {
    if (value == "keyring") return StorageMode::keyring;
    if (value == "passphrase") return StorageMode::passphrase;
    return fail("\"mode\" must be \"keyring\" or \"passphrase\"");
}

// The member `key` of `doc` read by `read`, or `fallback` when it is absent.
template <class T, class Read>
Result<T> read_member(const Json& doc, const char* key, T fallback, Read read) {
    // The fallback stands in for an absent member only. One that is present with the wrong type is
    // an error, so a damaged setting isn't silently replaced by its default.
    const auto it = doc.find(key);
    if (it == doc.end()) return fallback;
    return read(*it, key);
}

Error with_context(const char* context, const Error& cause) {
    return prefixed(std::string(context) + ": ", cause);
}

// An absent file gives nullopt; an unreadable one or bad base64 gives an error. The decoded length
// isn't checked here, so callers compare it with 32 before they make a fixed-size span of it.
Result<std::optional<SecureBytes>> read_key_file(const fs::path& path) {
    auto content = read_whole_file(path, kKeyFileLimit);
    if (!content) return with_context(kKeyFileMissing, content.error());
    if (!content->has_value()) return std::optional<SecureBytes>{};
    Bytes& bytes = **content;
    auto decoded =
        base64_decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The encoded text is the key as well, so it is wiped before the decoded result is examined:
    // the next line returns early when the base64 is bad.
    wipe_buffer(std::move(bytes));
    return std::optional<SecureBytes>(VANTREL_TRY_VALUE(std::move(decoded)));
}

// The first of "storage.key", "storage-2.key" .. "storage-9.key" that is free in `folder`.
std::optional<std::string> free_key_file_name(const fs::path& folder) {
    for (int n = 1; n <= 9; ++n) {
        std::string name = n == 1 ? std::string(kKeyFile) : "storage-" + std::to_string(n) + ".key";
        struct stat st {};
        // lstat doesn't follow links, so a dangling link counts as taken, and so does a name that
        // fails with anything but ENOENT. With "storage.key" and "storage-2.key" present the
        // result is "storage-3.key"; with all nine taken it is nullopt.
        if (::lstat((folder / name).c_str(), &st) != 0 && errno == ENOENT) return name;
    }
    return std::nullopt;
}

// A full list fits: 32 fingerprints of 64 hex digits and a newline each make 32 * 65 = 2080 bytes.
constexpr std::uint64_t kAbandonedLimit = 4096;
constexpr std::size_t kAbandonedMax = 32;  // fingerprints kept; the oldest go first

// The fingerprint of an abandoned key: a keyed hash of a fixed text, which tells the key again
// without giving it away.
std::string key_fingerprint(std::span<const std::uint8_t, 32> key) {
    // Changing this text changes the fingerprint of each key, so lists already on disk would stop
    // matching and given-up keys could be taken up again.
    static constexpr char kText[] = "vantrel abandoned storage key";
    std::array<std::uint8_t, 32> out{};
    (void)sodium_ready();
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(kText),
                       sizeof kText - 1, key.data(), key.size());
    std::string hex(out.size() * 2, '0');
    // The 32 bytes become 64 digits and a terminating zero. The zero lands on the string's own
    // terminator, which is why the length passed is size() + 1.
    sodium_bin2hex(hex.data(), hex.size() + 1, out.data(), out.size());
    return hex;
}

// The fingerprints in `folder`'s list of abandoned keys: of a damaged list its whole lines, of
// a missing or oversized one none.
std::vector<std::string> read_abandoned_keys(const fs::path& folder) {
    std::vector<std::string> out;
    auto content = read_whole_file(folder / kAbandonedKeysFile, kAbandonedLimit);
    if (!content || !content->has_value()) return out;
    const std::string text((*content)->begin(), (*content)->end());
    std::size_t start = 0;
    while (start < text.size() && out.size() < kAbandonedMax) {
        // Without a final newline find gives npos, which min turns into the end of the text, so a
        // last line that lacks its newline is still read.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        // Matches exactly what key_fingerprint writes, 64 lowercase digits, so a cut-off line is
        // skipped and the lines after it still count.
        if (line.size() == 64 && line.find_first_not_of("0123456789abcdef") == std::string::npos)
            out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// A key file's name from the settings: a plain name in the storage folder, ending ".key".
bool plain_key_file_name(std::string_view name) {
    // The name is joined to the storage folder, so separators and a leading dot are refused to
    // keep the path inside it. A zero byte is refused because the path goes to system calls as a C
    // string and would end there. "a.key" passes; ".key" alone is too short.
    return name.size() > 4 && name.size() <= 64 && name.ends_with(".key") && name[0] != '.' &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A new storage with a new key, beside a key file a wipe couldn't remove (which holds the old
// key): the new one goes under the first free name.
Result<std::shared_ptr<Storage>> create_beside_old_key(const fs::path& folder,
                                                       std::shared_ptr<Storage> storage) {
    // key_file_name stays unset when "storage.key" itself is free. It has to be settled before
    // store_data_key runs, because key_file_path builds from it the path that is written or
    // unlinked; otherwise that would be the old key's file.
    if (auto name = free_key_file_name(folder); !name)
        return fail("The old storage key file " + shown_path(folder / kKeyFile) +
                    " couldn't be removed, so no new storage was made: remove it, then "
                    "start Vantrel again");
    else if (*name != kKeyFile)
        storage->meta.key_file_name = std::move(*name);
    const Key32 key = random_key_32();
    VANTREL_TRY(store_data_key(*storage, key.span()));
    storage->load_key(key.span());
    VANTREL_TRY(storage_settings_write(*storage));
    return storage;
}

// A new storage: reuses a key that already exists (the settings file was lost), so that sealed
// files stay readable; makes a new key only when no sealed data could depend on an old one.
// A key a wipe gave up is never reused.
Result<std::shared_ptr<Storage>> create_storage(
    const fs::path& folder, std::shared_ptr<platform::CredentialStore> credentials,
    std::string service, std::shared_ptr<FolderLock> folder_lock, NewStorage made) {
    auto storage = std::make_shared<Storage>(folder, Meta{}, credentials, std::move(service));
    storage->folder_lock = std::move(folder_lock);
    // After a wipe no existing key is looked for at all, so one the wipe failed to delete can't
    // come back into use.
    if (made == NewStorage::after_wipe) return create_beside_old_key(folder, std::move(storage));
    struct Candidate {
        Key32 key;
        bool from_file;
        std::string file_name;  // of a key file
    };
    // The order is the preference: the keyring's key comes first, then the key files by number,
    // and the first entry is used when no sealed file decides between them.
    std::vector<Candidate> candidates;
    if (credentials) {
        auto secret = credentials->read_secret(storage->service, kCredentialUser);
        if (secret && secret->size() == 32)
            candidates.push_back(
                {Key32(std::span<const std::uint8_t, 32>(secret->data(), 32)), false, {}});
    }
    // "storage.key", or the name a storage made beside a key file a wipe left took.
    for (int n = 1; n <= 9; ++n) {
        // A file that is absent, unreadable, badly encoded or not 32 bytes long is passed over
        // without an error, so one damaged key file doesn't hide a good one under another name.
        std::string name = n == 1 ? std::string(kKeyFile) : "storage-" + std::to_string(n) + ".key";
        if (auto file = read_key_file(folder / name);
            file && file->has_value() && (*file)->size() == 32)
            candidates.push_back(
                {Key32(std::span<const std::uint8_t, 32>((*file)->data(), 32)), true, name});
    }
    const auto abandoned = read_abandoned_keys(folder);
    // Keys whose fingerprint is on the abandoned list are dropped. The count is kept because
    // finding nothing but given-up keys is handled differently from finding no key.
    const auto given_up = std::erase_if(candidates, [&](const Candidate& c) {
        return std::find(abandoned.begin(), abandoned.end(), key_fingerprint(c.key.span())) !=
               abandoned.end();
    });
    const auto vaults = collect_files_with_extension(folder, "vault");
    if (candidates.empty() && given_up > 0) {
        // What is sealed here is under the given-up key or under one that is lost: neither
        // opens it, and a new key beside it would hide that.
        if (!vaults.empty())
            return fail(
                "storage.json is missing, and the only storage key found is one a wipe "
                "gave up, so it isn't used again and nothing sealed in " +
                shown_path(folder) +
                " can be opened: remove the key files and the sealed files there, then "
                "start Vantrel again");
        // Nothing is sealed here, so a new key strands no data. The given-up key's file may still
        // be in the folder, hence the search for a free name.
        return create_beside_old_key(folder, std::move(storage));
    }

    if (!candidates.empty()) {
        std::size_t chosen = 0;
        // With several keys and sealed data, a trial decides: the first sealed file listed is
        // opened with each key in turn, and authentication makes a wrong key fail. If the
        // keyring's key fails and the one from "storage-2.key" opens it, chosen becomes 1, and the
        // settings get key_file true and that file name. When the file can't be read or no key
        // opens it, the first candidate stays chosen.
        if (!vaults.empty() && candidates.size() > 1) {
            auto data = read_whole_file(vaults.front(), kSealedFileLimit);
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
            if (candidates[chosen].from_file && candidates[chosen].file_name != kKeyFile)
                storage->meta.key_file_name = candidates[chosen].file_name;
        }
        // The key is loaded before the recovery below, which returns at once when the storage has
        // none.
        storage->load_key(candidates[chosen].key.span());
        VANTREL_TRY(storage_settings_write(*storage));
        storage_rekey_recover(*storage);
        return storage;
    }
    // Sealed files without a key stop the opening here. A new key would write fresh settings over
    // the one sign that the old key is missing.
    if (!vaults.empty()) return fail(kNoKeyForVaults);

    // Reached only with no key and no sealed files. The key is stored before the settings are
    // written: a crash between the two leaves a key the next opening finds as a candidate, while
    // the reverse order could leave settings that name a key never stored. store_data_key also
    // sets the key_file flag those settings record.
    const Key32 key = random_key_32();
    VANTREL_TRY(store_data_key(*storage, key.span()));
    storage->load_key(key.span());
    VANTREL_TRY(storage_settings_write(*storage));
    return storage;
}

// A staged file that can't be read (too large, not a regular file, a read error) may still hold
// the only copy under a committed key, so it is neither used nor deleted: it is renamed out of
// the recovery's way ("x.rekey" to "x.rekey.aside", never over another file) and logged.
void set_aside(const fs::path& staged, const Error& why) {
    // The names tried are "x.rekey.aside", "x.rekey.aside-2" and so on up to "x.rekey.aside-100".
    // Their last extension is no longer "rekey", so later recoveries don't list them.
    for (int n = 1; n <= 100; ++n) {
        fs::path aside = staged;
        aside += n == 1 ? std::string(".aside") : ".aside-" + std::to_string(n);
        // RENAME_NOREPLACE makes the check and the rename one step: an existing target fails with
        // EEXIST and the next number is tried.
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            flush_folder(staged.parent_path());
            settings_log.warn("set aside the staged file {} as {}: {} ({})", staged.string(),
                              aside.string(), why.message, why.cause);
            return;
        }
        // Another error would most likely repeat under the next name, so the file is left where it
        // is and logged.
        if (errno != EEXIST) break;
    }
    settings_log.warn("left the staged file {} in place: {} ({})", staged.string(), why.message,
                      why.cause);
}

// A staged file the recovery couldn't put in place stays for the next one: told, not dropped.
void log_failed_rename(const Status& renamed, const fs::path& staged) {
    if (!renamed)
        settings_log.warn(
            "couldn't put the re-keyed file {} in place, so the next start tries "
            "again: {}",
            shown_path(staged), renamed.message());
}

// Walks the folder tree and appends matches to `out`. A folder that can't be listed adds nothing
// and raises no error, so an empty result doesn't prove that there are no such files.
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
        // Links to folders aren't entered, which keeps the walk inside the tree and free of
        // cycles. A link whose own name matches is still listed, like a file.
        const bool link = entry.is_symlink(type_ec);
        const bool directory = !type_ec && !link && entry.is_directory(type_ec) && !type_ec;
        if (directory) {
            collect_into(entry.path(), extension, depth + 1, out);
            continue;
        }
        const std::string name = entry.path().filename().string();
        const auto dot = name.rfind('.');
        // Only the part after the last dot counts: "a.b.vault" matches "vault", "x.rekey.aside"
        // doesn't match "rekey", and a file named just ".vault" has no extension here.
        if (dot != std::string::npos && dot != 0 &&
            std::string_view(name).substr(dot + 1) == extension)
            out.push_back(entry.path());
    }
}

}  // namespace

// The member names and forms have to stay in step with parse_meta, which reads this text back at
// the next opening.
std::string render_meta(const Meta& meta) {
    std::string out;
    json::JsonWriter w(out, json::JsonStyle::Indented);
    w.begin_object();
    json::json_write_u32_field(w, "version", meta.version);
    json::json_write_str_field(w, "mode",
                               meta.mode == StorageMode::keyring ? "keyring" : "passphrase");
    json::json_write_bool_field(w, "keyFile", meta.key_file);
    // Written only when set, so that every storage without it keeps its exact text.
    if (meta.key_file_name) json::json_write_str_field(w, "keyFileName", *meta.key_file_name);
    json::json_write_opt_str_field(w, "salt", meta.salt);
    json::json_write_opt_str_field(w, "wrapped", meta.wrapped);
    // An unset retention is written as null, which parse_meta reads back as unset; 0 stays a value
    // of its own.
    w.key("retentionDays");
    if (meta.retention_days)
        w.u32(*meta.retention_days);
    else
        w.null();
    json::json_write_bool_field(w, "keepLogs", meta.keep_logs);
    w.end_object();
    return out;
}

// Requires "version" and "mode"; the other members have defaults, so settings written without them
// still open. Members it doesn't know are ignored, and they are gone after the next
// storage_settings_write, since render_meta writes known ones only.
Result<Meta> parse_meta(std::string_view text) {
    json::ParseOptions options;
    options.depth_limit = kMaxJsonDepth;
    // A repeated member is an error instead of one copy quietly winning, which could point the
    // storage at the wrong key.
    options.repeated_keys = json::RepeatedKeys::Reject;
    const Json doc = VANTREL_TRY_VALUE(json::parse_json(text, options));
    if (!doc.is_object()) return fail("the settings must be a JSON object");
    const auto version = doc.find("version");
    if (version == doc.end()) return fail("missing field \"version\"");
    const auto mode = doc.find("mode");
    if (mode == doc.end()) return fail("missing field \"mode\"");

    Meta meta;
    meta.version = VANTREL_TRY_VALUE(read_u32(*version, "version"));
    meta.mode = VANTREL_TRY_VALUE(read_mode(*mode));
    meta.key_file = VANTREL_TRY_VALUE(read_member(doc, "keyFile", false, read_bool));
    meta.key_file_name = VANTREL_TRY_VALUE(
        read_member(doc, "keyFileName", std::optional<std::string>{}, read_text_or_null));
    if (meta.key_file_name && !plain_key_file_name(*meta.key_file_name))
        return fail("\"keyFileName\" must name a file in the storage folder ending in \".key\"");
    meta.salt = VANTREL_TRY_VALUE(
        read_member(doc, "salt", std::optional<std::string>{}, read_text_or_null));
    meta.wrapped = VANTREL_TRY_VALUE(
        read_member(doc, "wrapped", std::optional<std::string>{}, read_text_or_null));
    // read_u32 has no notion of null, so the lambda handles it first and wraps a number into the
    // optional.
    meta.retention_days = VANTREL_TRY_VALUE(read_member(
        doc, "retentionDays", std::optional<std::uint32_t>{},
        [](const Json& value, const char* key) -> Result<std::optional<std::uint32_t>> {
            if (value.is_null()) return std::optional<std::uint32_t>{};
            return std::optional<std::uint32_t>(VANTREL_TRY_VALUE(read_u32(value, key)));
        }));
    meta.keep_logs = VANTREL_TRY_VALUE(read_member(doc, "keepLogs", false, read_bool));
    return meta;
}

Result<std::shared_ptr<Storage>> storage_open(
    const fs::path& folder, std::shared_ptr<platform::CredentialStore> credentials,
    std::string service, NewStorage made) {
    VANTREL_TRY(create_private_folders(folder));
    // Taken before anything in the folder is touched: the clean-up below would otherwise delete a
    // temporary file that another holder of the folder is still writing.
    auto folder_lock = VANTREL_TRY_VALUE(lock_folder(folder));
    // Nothing else works on the folder now: what a crash left mid-replacement goes.
    for (const fs::path& place : {folder, folder / "radios", folder / "logs"})
        remove_stale_temporaries(place);
    // After a wipe, settings it couldn't remove are replaced, never opened again.
    const auto text =
        made == NewStorage::after_wipe
            ? std::optional<Bytes>{}
            : VANTREL_TRY_VALUE(read_whole_file(folder / kSettingsFile, kSettingsLimit));
    // No settings means a new folder, a lost storage.json or a wipe; create_storage tells these
    // apart by `made` and by the keys and sealed files it finds.
    if (!text)
        return create_storage(folder, std::move(credentials), std::move(service),
                              std::move(folder_lock), made);
    auto meta =
        parse_meta(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!meta) return with_context("storage.json is damaged", meta.error());

    auto storage = std::make_shared<Storage>(folder, std::move(*meta), std::move(credentials),
                                             std::move(service));
    // The storage holds the folder lock from here on, so the folder stays locked after this
    // function returns.
    storage->folder_lock = std::move(folder_lock);
    // A passphrase storage is returned without a key, since the settings hold it only in wrapped
    // form. The re-key recovery needs the key, so it doesn't run on this path.
    if (storage->meta.mode == StorageMode::passphrase) return storage;

    SecureBytes key;
    if (storage->meta.key_file) {
        const fs::path key_path = key_file_path(*storage);
        auto file = VANTREL_TRY_VALUE(read_key_file(key_path));
        // read_key_file reports an absent file as nullopt, so the ENOENT error is built here to
        // give the same kind of message as a failed read.
        if (!file)
            return with_context(kKeyFileMissing, file_error(FileAction::read, ENOENT, key_path));
        key = std::move(*file);
    } else {
        if (!storage->credentials)
            return with_context(kKeyringMissing,
                                fail("No credential store is available on this system"));
        auto secret = storage->credentials->read_secret(storage->service, kCredentialUser);
        if (!secret) return with_context(kKeyringMissing, secret.error());
        key = std::move(*secret);
    }
    // Has to come before the 32-byte span below, which takes the length on trust.
    if (key.size() != 32) return fail(kDamagedKey);
    storage->load_key(std::span<const std::uint8_t, 32>(key.data(), 32));
    storage_rekey_recover(*storage);
    return storage;
}

// Puts the key in the keyring if that demonstrably works, otherwise in the key file, and sets
// meta.key_file to match. The caller still has to call storage_settings_write, or the next opening
// looks in the old place. With keep_old_key_file the file survives a move to the keyring.
Status store_data_key(Storage& storage, std::span<const std::uint8_t, 32> key,
                      bool keep_old_key_file) {
    // Worked out before the lock is taken further down, because key_file_path locks settings_mutex
    // itself.
    const fs::path key_path = key_file_path(storage);
    if (storage.credentials &&
        storage.credentials->set_secret(storage.service, kCredentialUser, key)) {
        // A reported success isn't enough: the secret is read back and compared before the key
        // file, possibly the last other copy, is unlinked. On a mismatch the code falls through to
        // the file.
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
    // The encoded key is wiped before the write's result is checked, so it is cleared on failure
    // as well.
    secure_zero(text.data(), text.size());
    VANTREL_TRY(written);
    std::lock_guard lock(storage.settings_mutex);
    storage.meta.key_file = true;
    return {};
}

fs::path key_file_path(Storage& storage) {
    std::lock_guard lock(storage.settings_mutex);
    return storage.folder / storage.meta.key_file_name.value_or(kKeyFile);
}

Status abandon_key(const fs::path& folder, std::span<const std::uint8_t, 32> key) {
    // The list is read, extended and replaced as a whole, so damaged lines disappear with the next
    // write. A key already listed leaves the file untouched.
    auto fingerprints = read_abandoned_keys(folder);
    std::string mark = key_fingerprint(key);
    if (std::find(fingerprints.begin(), fingerprints.end(), mark) != fingerprints.end()) return {};
    // New fingerprints go at the end, so the front is the oldest. With 32 listed, one is dropped
    // and one added, and the list stays at 32, which is as many as read_abandoned_keys returns.
    if (fingerprints.size() >= kAbandonedMax) fingerprints.erase(fingerprints.begin());
    fingerprints.push_back(std::move(mark));
    std::string text;
    for (const auto& line : fingerprints) text += line + "\n";
    const fs::path path = folder / kAbandonedKeysFile;
    return replace_file(path, with_extension(path, "tmp"),
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void forget_abandoned_keys(const fs::path& folder) {
    if (::unlink((folder / kAbandonedKeysFile).c_str()) == 0) flush_folder(folder);
}

// Best effort: failures to delete are ignored. remove_data_key_copies is the variant that reports
// what is left.
void forget_data_key(Storage& storage) {
    if (storage.credentials)
        (void)storage.credentials->delete_secret(storage.service, kCredentialUser);
    const fs::path key_path = key_file_path(storage);
    if (::unlink(key_path.c_str()) == 0) flush_folder(storage.folder);
}

// Tries both places even if the first fails, then names each one where a copy remains. An absent
// key file counts as success, so calling this again after a full removal succeeds.
Status remove_data_key_copies(Storage& storage) {
    std::vector<std::string> left;
    std::string causes;
    if (storage.credentials) {
        auto deleted = storage.credentials->delete_secret(storage.service, kCredentialUser);
        // A missing entry is an error too: only one that can still be read is still there.
        if (!deleted && storage.credentials->read_secret(storage.service, kCredentialUser)) {
            left.emplace_back("in the system keyring");
            causes = deleted.message();
        }
    }
    const fs::path key_path = key_file_path(storage);
    if (::unlink(key_path.c_str()) == 0) {
        flush_folder(storage.folder);
    } else if (errno != ENOENT) {
        // errno is handed over at once, before another call can overwrite it.
        const Error why = file_error(FileAction::remove, errno, key_path);
        left.emplace_back("in " + key_path.string());
        causes += (causes.empty() ? "" : "; ") + why.message;
    }
    if (left.empty()) return {};
    std::string where = left[0];
    if (left.size() > 1) where += " and " + left[1];
    return fail(
        "The old copy of the storage key " + where + " couldn't be deleted and is still there",
        causes);
}

std::vector<std::string> places_holding_key(platform::CredentialStore* credentials,
                                            const std::string& service,
                                            std::span<const fs::path> files,
                                            std::span<const std::uint8_t, 32> key) {
    // The length is compared first because sodium_memcmp reads 32 bytes from both sides. It takes
    // the same time wherever the bytes differ, so timing doesn't reveal how much of a key matched.
    const auto holds = [&](std::span<const std::uint8_t> secret) {
        return secret.size() == key.size() && sodium_memcmp(secret.data(), key.data(), 32) == 0;
    };
    std::vector<std::string> out;
    if (credentials) {
        auto secret = credentials->read_secret(service, kCredentialUser);
        if (secret && holds(*secret)) out.emplace_back("in the system keyring");
    }
    for (const fs::path& file : files) {
        // A file that is absent or can't be read is simply not listed, so the result names places
        // known to hold the key and doesn't rule out others.
        auto read = read_key_file(file);
        if (read && *read && holds(**read)) out.push_back("in " + shown_path(file));
    }
    return out;
}

void storage_destroy(Storage& storage) {
    // The exclusive lock waits until all shared holders of rekey_lock are done, so the key isn't
    // cleared under them. The flag is set before the key goes, and from then on
    // storage_settings_write refuses to bring storage.json back.
    std::unique_lock rekey(storage.rekey_lock);
    storage.destroyed.store(true);
    storage.clear_key();
}

// Callers must not hold settings_mutex, which is taken here to render the text. It is released
// before the file is written, so readers of the settings don't wait for the disk.
Status storage_settings_write(Storage& storage) {
    if (storage.destroyed.load()) return fail(kStorageWipedText);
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
    // One lock covers all the fields, so mode, key place and retention come from the same moment.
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
        // The inner block releases the mutex before storage_settings_write locks it again. If that
        // write fails, the caller gets the error while the new value stays in effect in memory.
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

// The key in use decides: a staged file it opens belongs to a re-key that was committed and
// replaces its ".vault" file; one it doesn't open is left from a re-key that never took effect and
// is deleted. Call it after load_key; without a key nothing is touched, because no file could be
// judged.
void storage_rekey_recover(Storage& storage) {
    const std::optional<Key32> key = storage.copy_key();
    if (!key) return;
    for (const fs::path& staged : collect_files_with_extension(storage.folder, "rekey")) {
        auto data = read_whole_file(staged, kSealedFileLimit);
        if (!data) {
            set_aside(staged, data.error());
            continue;
        }
        if (!*data) continue;  // gone since the listing
        // For "a.rekey" the target is "a.vault", and the rename replaces the file sealed under the
        // earlier key. The images go before the journals because the loop below checks each
        // journal against the ".vault" file now in place.
        if (unseal_bytes(key->span(), **data))
            log_failed_rename(rename_durably(staged, with_extension(staged, "vault")), staged);
        else if (::unlink(staged.c_str()) == 0)
            flush_folder(staged.parent_path());
    }
    // A journal staged for its re-keyed image goes beside it once it opens for that image under
    // the key in use; one of a re-key that never committed doesn't, and goes.
    for (const fs::path& staged : collect_files_with_extension(storage.folder, "jrekey")) {
        const fs::path image = with_extension(staged, "vault");
        auto data = read_journal_file(staged);
        auto head = read_whole_file(image, kSealedFileLimit);
        // A read error on either file proves nothing about the journal, so it isn't deleted on
        // that ground.
        if (!data || !head) continue;  // left for a later recovery
        if (!*data) continue;
        bool fits = false;
        // A missing image, or one shorter than the 28 bytes of magic and nonce, has no identity to
        // check against; `fits` stays false and the staged journal is deleted.
        if (*head && (*head)->size() >= kSealedHeaderSize) {
            const ImageIdentity identity = sealed_identity(**head);
            auto contents = open_journal(key->span(), identity, std::move(**data), staged);
            // Opening isn't enough: the journal must also follow this image and hold at least one
            // payload, otherwise there is nothing worth putting beside it.
            fits = contents && contents->follows && !contents->payloads.empty();
        }
        if (fits)
            log_failed_rename(rename_durably(staged, journal_path(image)), staged);
        else if (::unlink(staged.c_str()) == 0)
            flush_folder(staged.parent_path());
    }
}

std::vector<fs::path> collect_files_with_extension(const fs::path& folder,
                                                   std::string_view extension) {
    // The order is that of the directory listing, which is unspecified, so callers can't rely on
    // which file comes first.
    std::vector<fs::path> out;
    collect_into(folder, extension, 0, out);
    return out;
}

}  // namespace vantrel::vault
