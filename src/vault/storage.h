// The opened storage folder: its settings, the data key and the locks that guard them.
// Lock order: re-key lock, settings lock, key lock. The key lock is held only to copy or
// replace the 32 key bytes, never across encryption or file work.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "platform/credential_store.h"
#include "util/result.h"
#include "util/secure.h"
#include "vault/files.h"
#include "vault/sealed.h"

namespace vantrel::vault {

// 32 key bytes that are zeroed when they go out of scope.
struct Key32 {
    std::array<std::uint8_t, 32> bytes{};

    Key32() = default;
    explicit Key32(std::span<const std::uint8_t, 32> from);
    Key32(const Key32& other) : bytes(other.bytes) {}
    Key32& operator=(const Key32& other);
    ~Key32() { secure_zero(bytes.data(), bytes.size()); }

    std::span<const std::uint8_t, 32> span() const {
        return std::span<const std::uint8_t, 32>(bytes);
    }
};

enum class StorageMode { keyring, passphrase };

// The failure of a write through a storage that was wiped.
inline constexpr char kStorageWipedText[] =
    "This storage was wiped, so nothing more is written to it";
// The failure of a read or write that needs the data key while the storage is locked.
inline constexpr char kStorageLockedText[] = "Storage is locked";
// The failure of sealing bytes under the data key (too many of them, or no cipher to hand).
inline constexpr char kEncryptionFailedText[] = "The data could not be encrypted.";

// The cost of the passphrase key derivation (Argon2id, one lane).
struct PassphraseCost {
    std::uint32_t passes = 3;
    std::uint32_t memory_kib = 65536;  // 64 MiB
};

// The storage settings, persisted as "storage.json".
struct Meta {
    std::uint32_t version = 1;
    StorageMode mode = StorageMode::keyring;
    bool key_file = false;
    // The key file's name in the storage folder when it isn't "storage.key": a wipe that
    // couldn't remove the old key file keeps the new key beside it, never in its place.
    std::optional<std::string> key_file_name;
    std::optional<std::string> salt;     // Base64 of the 16-byte passphrase salt
    std::optional<std::string> wrapped;  // Base64 of the sealed data key
    std::optional<std::uint32_t> retention_days;
    bool keep_logs = false;

    friend bool operator==(const Meta&, const Meta&) = default;
};

// Where a re-key can be stopped by a test, in the order the re-key passes them.
enum class RekeyStep {
    read_done,         // every sealed file read and opened
    new_key_drawn,     // the new data key exists only in memory
    staged,            // index = number of staged files written so far
    key_stored,        // keyring mode: the new key is in its home, settings not yet written
    settings_written,  // the new key is committed
    key_loaded,        // the new key replaced the old one in memory
    journal_replaced,  // index = the file whose journal is in place, its image not yet
    replaced,          // index = number of staged files renamed so far
};

class Storage {
  public:
    Storage(std::filesystem::path folder, Meta meta,
            std::shared_ptr<platform::CredentialStore> credentials, std::string service);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path folder;
    // Where the data key is kept in keyring mode; null when no credential store exists.
    const std::shared_ptr<platform::CredentialStore> credentials;
    const std::string service;  // the credential entry's service name

    std::mutex settings_mutex;
    Meta meta;  // guarded by settings_mutex

    // Sealed-file reads and writes hold it shared, the re-key exclusively.
    std::shared_mutex rekey_lock;

    // Held for the life of the storage, so that no other process works on the folder meanwhile;
    // null for storages made by storage_for_tests.
    std::shared_ptr<FolderLock> folder_lock;

    // Set once the storage is wiped: from then on no sealed file or settings file is written
    // through it, so a late holder can't put old data back beside a new storage.
    std::atomic<bool> destroyed{false};

    // Counts the re-keys of this storage: a store that saw another count starts its journal
    // again with a whole image under the new key.
    std::atomic<std::uint64_t> key_generation{0};

    // Test seam: the derivation's cost; tests lower it, the program keeps the default.
    PassphraseCost passphrase_cost;

    // Test seam: called at each step of a re-key; an error stops the re-key right there, as a
    // crash would (nothing is cleaned up).
    std::function<Status(RekeyStep step, std::size_t index)> rekey_checkpoint;

    // The data key, absent while locked. Replaced and dropped keys are zeroed.
    std::optional<Key32> copy_key() const;
    void load_key(std::span<const std::uint8_t, 32> key);
    void clear_key();
    bool has_key() const;

  private:
    mutable std::mutex key_mutex_;
    Key32 key_;  // guarded by key_mutex_
    bool has_key_ = false;
};

}  // namespace vantrel::vault
