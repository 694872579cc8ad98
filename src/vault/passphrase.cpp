#include "vault/passphrase.h"

#include <argon2.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/base64.h"
#include "vault/files.h"
#include "vault/settings.h"
#include "vault/sodium_ready.h"

namespace vantrel::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKib = 65536;
constexpr std::uint32_t kLanes = 1;
constexpr std::uint64_t kSealedLimit = (std::uint64_t{1} << 38) + 64;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

struct WrappedCopy {
    std::string salt;
    std::string wrapped;
};

// "salt" and "wrapped" under the settings lock; nullopt when either is absent.
std::optional<WrappedCopy> copy_wrapped(Storage& storage) {
    std::lock_guard lock(storage.settings_mutex);
    if (!storage.meta.salt || !storage.meta.wrapped) return std::nullopt;
    return WrappedCopy{*storage.meta.salt, *storage.meta.wrapped};
}

// Opens the wrapped key with `passphrase`. The error of an unwrap that does not open is
// "Wrong passphrase"; decoding and derivation failures keep their own text.
Result<SecureBytes> unwrap_key(const WrappedCopy& copy, std::string_view passphrase) {
    auto salt = base64_decode(copy.salt);
    if (!salt) return std::move(salt).error();
    auto kek = derive_passphrase_key(bytes_of(passphrase), *salt);
    if (!kek) return std::move(kek).error();
    auto wrapped = base64_decode(copy.wrapped);
    if (!wrapped) return std::move(wrapped).error();
    auto key = unseal_bytes(kek->span(), *wrapped);
    if (!key) return fail("Wrong passphrase");
    return std::move(*key);
}

struct NewWrapping {
    std::string salt;
    std::string wrapped;
};

Result<NewWrapping> wrap_key(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t> passphrase) {
    const auto salt = random_salt_16();
    auto kek = derive_passphrase_key(passphrase, salt);
    if (!kek) return std::move(kek).error();
    auto sealed = seal_bytes(kek->span(), key);
    if (!sealed) return std::move(sealed).error();
    return NewWrapping{base64_encode(salt), base64_encode(*sealed)};
}

Status checkpoint(Storage& storage, RekeyStep step, std::size_t index = 0) {
    if (storage.rekey_checkpoint) return storage.rekey_checkpoint(step, index);
    return {};
}

// Plaintexts of the re-key, wiped on every exit.
struct Plaintexts {
    std::vector<SecureBytes> items;
    ~Plaintexts() {
        for (auto& item : items) wipe_buffer(std::move(item));
    }
};

}  // namespace

Result<Key32> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                    std::span<const std::uint8_t> salt) {
    Key32 out;
    const int rc =
        argon2id_hash_raw(kPasses, kMemoryKib, kLanes, passphrase.data(), passphrase.size(),
                          salt.data(), salt.size(), out.bytes.data(), out.bytes.size());
    if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
    return out;
}

std::array<std::uint8_t, 16> random_salt_16() {
    (void)sodium_ready();
    std::array<std::uint8_t, 16> salt{};
    randombytes_buf(salt.data(), salt.size());
    return salt;
}

Error undecryptable_file_error(const fs::path& path) {
    return fail(path.string() + " couldn't be decrypted, so nothing was changed");
}

bool verify_passphrase(Storage& storage, std::string_view passphrase) {
    const auto copy = copy_wrapped(storage);
    return copy && unwrap_key(*copy, passphrase).ok();
}

Status set_storage_passphrase(Storage& storage, std::optional<std::string_view> passphrase) {
    // Shared: a concurrent re-key must not replace the key between the copy and the wrapping.
    std::shared_lock rekey(storage.rekey_lock);
    const std::optional<Key32> key = storage.copy_key();
    if (!key) return fail("Storage is locked");
    if (passphrase) {
        if (character_count(*passphrase) < 8) return fail("Use at least 8 characters");
        auto wrapping = wrap_key(key->span(), bytes_of(*passphrase));
        if (!wrapping) return std::move(wrapping).error();
        {
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.mode = StorageMode::passphrase;
            storage.meta.salt = std::move(wrapping->salt);
            storage.meta.wrapped = std::move(wrapping->wrapped);
        }
        VANTREL_TRY(storage_settings_write(storage));
        forget_data_key(storage);
        {
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.key_file = false;
        }
        return storage_settings_write(storage);
    }
    VANTREL_TRY(store_data_key(storage, key->span()));
    {
        std::lock_guard lock(storage.settings_mutex);
        storage.meta.mode = StorageMode::keyring;
        storage.meta.salt.reset();
        storage.meta.wrapped.reset();
    }
    return storage_settings_write(storage);
}

Status unlock_storage(Storage& storage, std::string_view passphrase) {
    // Held from reading the wrapped key to the end of the recovery, so that a re-key can neither
    // commit a key this unlock then overwrites nor see staged files half recovered.
    std::unique_lock rekey(storage.rekey_lock);
    const auto copy = copy_wrapped(storage);
    if (!copy) return fail("No passphrase is set");
    auto key = unwrap_key(*copy, passphrase);
    if (!key) return std::move(key).error();
    if (key->size() != 32) return fail("damaged key");
    storage.load_key(std::span<const std::uint8_t, 32>(key->data(), 32));
    storage_rekey_recover(storage);
    return {};
}

Status storage_rekey(Storage& storage, std::optional<std::string_view> passphrase) {
    std::unique_lock rekey(storage.rekey_lock);
    const std::optional<Key32> old_key = storage.copy_key();
    if (!old_key) return fail("Storage is locked");

    bool passphrase_mode = false;
    bool old_key_file = false;
    WrappedCopy old_wrapping;
    {
        std::lock_guard lock(storage.settings_mutex);
        passphrase_mode = storage.meta.mode == StorageMode::passphrase;
        old_key_file = storage.meta.key_file;
        old_wrapping = {storage.meta.salt.value_or(""), storage.meta.wrapped.value_or("")};
    }
    SecureBytes kept_passphrase;
    if (passphrase_mode) {
        if (!passphrase) return fail("Enter your passphrase");
        auto unwrapped = unwrap_key(old_wrapping, *passphrase);
        if (!unwrapped) return std::move(unwrapped).error();
        kept_passphrase.assign(bytes_of(*passphrase).begin(), bytes_of(*passphrase).end());
    }

    // Phase 1: read and open everything before anything is written.
    std::vector<fs::path> files = collect_files_with_extension(storage.folder, "vault");
    Plaintexts plain;
    std::vector<fs::path> present;
    for (const fs::path& path : files) {
        auto data = read_whole_file(path, kSealedLimit);
        if (!data) return std::move(data).error();
        if (!data->has_value()) continue;  // removed since the listing: nothing to re-seal
        auto opened = unseal_bytes(old_key->span(), **data);
        if (!opened) return undecryptable_file_error(path);
        plain.items.push_back(std::move(*opened));
        present.push_back(path);
    }
    VANTREL_TRY(checkpoint(storage, RekeyStep::read_done));

    const Key32 new_key = random_key_32();
    VANTREL_TRY(checkpoint(storage, RekeyStep::new_key_drawn));

    // Phase 2: stage every file complete and flushed beside its original.
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < present.size(); ++i) {
        auto sealed = seal_bytes(new_key.span(), plain.items[i]);
        if (!sealed) return std::move(sealed).error();
        VANTREL_TRY(write_flushed_file(with_extension(present[i], "rekey"), *sealed));
        folders.insert(present[i].parent_path());
        VANTREL_TRY(checkpoint(storage, RekeyStep::staged, i + 1));
    }
    // The staged files' names must be durable before the new key is committed.
    for (const fs::path& folder : folders) flush_folder(folder);

    // Commit the new key.
    if (passphrase_mode) {
        auto wrapping = wrap_key(new_key.span(), kept_passphrase);
        if (!wrapping) return std::move(wrapping).error();
        VANTREL_TRY(checkpoint(storage, RekeyStep::key_stored));
        {
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.salt = std::move(wrapping->salt);
            storage.meta.wrapped = std::move(wrapping->wrapped);
        }
        if (auto written = storage_settings_write(storage); !written) {
            // The file still holds the old wrapping; memory must not drift from it.
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.salt = old_wrapping.salt;
            storage.meta.wrapped = old_wrapping.wrapped;
            return written;
        }
    } else {
        // An old key file stays until the settings no longer point to it.
        VANTREL_TRY(store_data_key(storage, new_key.span(), /*keep_old_key_file=*/true));
        VANTREL_TRY(checkpoint(storage, RekeyStep::key_stored));
        bool key_file = false;
        {
            std::lock_guard lock(storage.settings_mutex);
            key_file = storage.meta.key_file;
        }
        if (auto written = storage_settings_write(storage); !written && key_file != old_key_file) {
            // The settings on disk still name the old key's home, which still holds the old key.
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.key_file = old_key_file;
            return written;
        }
        // Otherwise the new key sits where the settings already point: it is committed.
        if (!key_file) {
            const fs::path key_path = storage.folder / kKeyFile;
            if (::unlink(key_path.c_str()) == 0) flush_folder(storage.folder);
        }
    }
    VANTREL_TRY(checkpoint(storage, RekeyStep::settings_written));

    storage.load_key(new_key.span());
    VANTREL_TRY(checkpoint(storage, RekeyStep::key_loaded));

    // Phase 3: replace; what is left is completed by the next recovery.
    for (std::size_t i = 0; i < present.size(); ++i) {
        VANTREL_TRY(rename_durably(with_extension(present[i], "rekey"), present[i]));
        VANTREL_TRY(checkpoint(storage, RekeyStep::replaced, i + 1));
    }
    return {};
}

}  // namespace vantrel::vault
