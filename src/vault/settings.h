// Opening a storage folder: the settings file "storage.json", where the data key is kept
// (the credential store or "storage.key"), and the completion of an interrupted re-key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"
#include "util/result.h"
#include "vault/storage.h"

namespace vantrel::vault {

inline constexpr char kSettingsFile[] = "storage.json";
inline constexpr char kKeyFile[] = "storage.key";
inline constexpr char kCredentialUser[] = "storage-key";
// The keys a panic wipe gave up, as fingerprints (never the keys), one a line.
inline constexpr char kAbandonedKeysFile[] = "abandoned-keys";

struct StorageStatus {
    StorageMode mode = StorageMode::keyring;
    bool unlocked = false;
    bool key_file = false;
    std::optional<std::uint32_t> retention_days;

    friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};

// The exact text of "storage.json".
std::string render_meta(const Meta& meta);
// Reads "storage.json"; the error is the JSON reader's message.
Result<Meta> parse_meta(std::string_view text);

// How a storage whose "storage.json" is missing is made.
enum class NewStorage {
    // With an old key where one is still found, and none while sealed files are there that
    // only a lost key opens.
    keep_data,
    // After a wipe: always with a new key, and new settings even where the old ones couldn't
    // be removed. Files the wipe couldn't remove were sealed under a key that is gone, so they
    // are no one's data any more; a key file it couldn't remove stays beside the new one.
    after_wipe,
};

// Opens (or on first start creates) the storage in `folder`. `credentials` may be null (no
// credential store: the key file is used); `service` names the credential entry.
Result<std::shared_ptr<Storage>> storage_open(
    const std::filesystem::path& folder, std::shared_ptr<platform::CredentialStore> credentials,
    std::string service, NewStorage made = NewStorage::keep_data);

// Keeps `key` in the credential store, or in "storage.key" when the store doesn't keep it
// faithfully; records which in the settings (not written). With `keep_old_key_file` a key file
// that is no longer needed stays until the caller has written the settings.
Status store_data_key(Storage& storage, std::span<const std::uint8_t, 32> key,
                      bool keep_old_key_file = false);
// Where the key file of `storage` is, or would be: "storage.key", or the name its settings give.
std::filesystem::path key_file_path(Storage& storage);
// Removes the credential entry and the key file, ignoring failures.
void forget_data_key(Storage& storage);
// Where `key` is still kept: "in the system keyring" (the entry of `service`) and each of
// `files` that holds it. Empty when it is kept nowhere.
std::vector<std::string> places_holding_key(platform::CredentialStore* credentials,
                                            const std::string& service,
                                            std::span<const std::filesystem::path> files,
                                            std::span<const std::uint8_t, 32> key);
// Adds `key` to the abandoned keys of `folder` (its fingerprint): a storage made without
// "storage.json" never takes such a key from a key file or the keyring, so a copy a wipe
// couldn't remove doesn't become the new storage's key. Written before the wipe removes
// anything, so that no moment leaves the copy without its mark.
Status abandon_key(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> key);
// Removes the list of abandoned keys: once no copy of them is left. Failures are ignored.
void forget_abandoned_keys(const std::filesystem::path& folder);
// The same, failing when a copy of the key is known to be still there (a credential entry that
// can still be read, a key file that couldn't be deleted).
Status remove_data_key_copies(Storage& storage);
// Marks the storage destroyed and zeroes its key, after any sealed write in progress ended;
// every later write of a sealed file or of the settings through it fails.
void storage_destroy(Storage& storage);
// Writes the current settings to "storage.json" atomically and durably.
Status storage_settings_write(Storage& storage);

bool storage_uses_passphrase(Storage& storage);
StorageStatus read_storage_status(Storage& storage);
std::optional<std::uint32_t> storage_retention_days(Storage& storage);
bool storage_keep_logs(Storage& storage);
Status storage_set_keep_logs(Storage& storage, bool keep);

Key32 random_key_32();

// Completes or discards an interrupted re-key under the loaded key.
void storage_rekey_recover(Storage& storage);

// Every file under `folder` (depth first, symbolic links not followed) whose extension is
// exactly `extension`.
std::vector<std::filesystem::path> collect_files_with_extension(const std::filesystem::path& folder,
                                                                std::string_view extension);

}  // namespace vantrel::vault
