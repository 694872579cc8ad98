#include "vault/passphrase.h"

#include <argon2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"
#include "vault/journal.h"
#include "vault/settings.h"
#include "vault/sodium_ready.h"

namespace vantrel::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLanes = 1;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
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
Result<SecureBytes> unwrap_key(const WrappedCopy& copy, std::string_view passphrase,
                               const PassphraseCost& cost) {
    const auto salt = VANTREL_TRY_VALUE(base64_decode(copy.salt));
    const Key32 kek = VANTREL_TRY_VALUE(derive_passphrase_key(bytes_of(passphrase), salt, cost));
    const auto wrapped = VANTREL_TRY_VALUE(base64_decode(copy.wrapped));
    auto key = unseal_bytes(kek.span(), wrapped);
    if (!key) return fail("Wrong passphrase");
    return std::move(*key);
}

struct NewWrapping {
    std::string salt;
    std::string wrapped;
};

Result<NewWrapping> wrap_key(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t> passphrase, const PassphraseCost& cost) {
    const auto salt = random_salt_16();
    const Key32 kek = VANTREL_TRY_VALUE(derive_passphrase_key(passphrase, salt, cost));
    const Bytes sealed = VANTREL_TRY_VALUE(seal_bytes(kek.span(), key));
    return NewWrapping{base64_encode(salt), base64_encode(sealed)};
}

Status checkpoint(Storage& storage, RekeyStep step, std::size_t index = 0) {
    if (storage.rekey_checkpoint) return storage.rekey_checkpoint(step, index);
    return {};
}

}  // namespace

Result<Key32> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                    std::span<const std::uint8_t> salt,
                                    const PassphraseCost& cost) {
    Key32 out;
    const int rc = argon2id_hash_raw(cost.passes, cost.memory_kib, kLanes, passphrase.data(),
                                     passphrase.size(), salt.data(), salt.size(), out.bytes.data(),
                                     out.bytes.size());
    if (rc == ARGON2_OK) return out;
    const std::string cause = argon2_error_message(rc);
    switch (rc) {
        case ARGON2_SALT_TOO_SHORT:
            return fail("Couldn't derive a key from the passphrase: the stored salt is too short",
                        cause);
        case ARGON2_MEMORY_ALLOCATION_ERROR:
            return fail(
                "Couldn't derive a key from the passphrase: there isn't enough memory (it "
                "needs " +
                    std::to_string(cost.memory_kib / 1024) + " MiB)",
                cause);
        default:
            return fail("Couldn't derive a key from the passphrase", cause);
    }
}

std::array<std::uint8_t, 16> random_salt_16() {
    (void)sodium_ready();
    std::array<std::uint8_t, 16> salt{};
    randombytes_buf(salt.data(), salt.size());
    return salt;
}

Error undecryptable_file_error(const fs::path& path) {
    return fail(shown_path(path) + " couldn't be decrypted, so nothing was changed");
}

bool verify_passphrase(Storage& storage, std::string_view passphrase) {
    const auto copy = copy_wrapped(storage);
    return copy && unwrap_key(*copy, passphrase, storage.passphrase_cost).ok();
}

Status set_storage_passphrase(Storage& storage, std::optional<std::string_view> passphrase) {
    // Shared: a concurrent re-key must not replace the key between the copy and the wrapping.
    std::shared_lock rekey(storage.rekey_lock);
    const std::optional<Key32> key = storage.copy_key();
    if (!key) return fail(kStorageLockedText);
    if (passphrase) {
        if (utf8::character_count(*passphrase) < 8) return fail("Use at least 8 characters");
        NewWrapping wrapping = VANTREL_TRY_VALUE(
            wrap_key(key->span(), bytes_of(*passphrase), storage.passphrase_cost));
        {
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.mode = StorageMode::passphrase;
            storage.meta.salt = std::move(wrapping.salt);
            storage.meta.wrapped = std::move(wrapping.wrapped);
        }
        VANTREL_TRY(storage_settings_write(storage));
        // A key copy left in the clear beside the wrapped one would make the passphrase useless,
        // so its failed removal is reported rather than ignored.
        const Status removed = remove_data_key_copies(storage);
        {
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.key_file = false;
        }
        VANTREL_TRY(storage_settings_write(storage));
        if (!removed) return prefixed("The passphrase is set. ", removed);
        return {};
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
    const SecureBytes key =
        VANTREL_TRY_VALUE(unwrap_key(*copy, passphrase, storage.passphrase_cost));
    if (key.size() != 32) return fail("damaged key");
    storage.load_key(std::span<const std::uint8_t, 32>(key.data(), 32));
    storage_rekey_recover(storage);
    return {};
}

namespace {

// One sealed file of a re-key: its plaintext, and its journal opened under the old key (sealed
// again for the new image, or, one left from an older image, removed once the new image is in
// place).
struct RekeyFile {
    fs::path image;
    SecureBytes plain;
    std::optional<JournalContents> journal;
    bool journal_kept() const { return journal && journal->follows && !journal->payloads.empty(); }
};

struct RekeyFiles {
    std::vector<RekeyFile> items;
    ~RekeyFiles() {
        for (auto& item : items) wipe_buffer(std::move(item.plain));
    }
};

ImageIdentity identity_of(std::span<const std::uint8_t> sealed) {
    return sealed_identity(sealed);
}

// Phase 1: every sealed file (but those left out) read and opened, before anything is written.
Status read_for_rekey(Storage& storage, std::span<const std::uint8_t, 32> key,
                      std::span<const fs::path> left_out, RekeyFiles& out) {
    const std::vector<fs::path> files = collect_files_with_extension(storage.folder, "vault");
    // A crashed save's temporary holds a copy under the old key: it goes before the key does.
    // (The storage folder itself is left to the next open: its settings are written without
    // this lock, so a temporary there may be one in use.)
    std::set<fs::path> places = {storage.folder / "radios", storage.folder / "logs"};
    for (const fs::path& path : files)
        if (path.parent_path() != storage.folder) places.insert(path.parent_path());
    for (const fs::path& place : places) remove_stale_temporaries(place);
    for (const fs::path& path : files) {
        if (std::find(left_out.begin(), left_out.end(), path) != left_out.end()) continue;
        const auto data = VANTREL_TRY_VALUE(read_whole_file(path, kSealedFileLimit));
        if (!data) continue;  // removed since the listing: nothing to re-seal
        auto opened = unseal_bytes(key, *data);
        if (!opened) return undecryptable_file_error(path);
        RekeyFile file{path, std::move(*opened), std::nullopt};
        const fs::path journal_file = journal_path(path);
        if (auto bytes = VANTREL_TRY_VALUE(read_journal_file(journal_file))) {
            auto contents = open_journal(key, identity_of(*data), std::move(*bytes), journal_file);
            if (!contents) return undecryptable_file_error(journal_file);
            file.journal = std::move(*contents);
        }
        out.items.push_back(std::move(file));
    }
    return {};
}

// Phase 2: every file staged complete and flushed beside its original, their names durable.
Status stage_for_rekey(Storage& storage, std::span<const std::uint8_t, 32> key,
                       const RekeyFiles& files) {
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < files.items.size(); ++i) {
        const RekeyFile& file = files.items[i];
        const Bytes sealed = VANTREL_TRY_VALUE(seal_bytes(key, file.plain));
        VANTREL_TRY(write_flushed_file(with_extension(file.image, "rekey"), sealed));
        if (file.journal_kept()) {
            const Bytes journal =
                VANTREL_TRY_VALUE(reseal_journal(key, identity_of(sealed), *file.journal));
            VANTREL_TRY(write_flushed_file(with_extension(file.image, "jrekey"), journal));
        }
        folders.insert(file.image.parent_path());
        VANTREL_TRY(checkpoint(storage, RekeyStep::staged, i + 1));
    }
    for (const fs::path& folder : folders) flush_folder(folder);
    return {};
}

// The old key's settings, to put back when the commit fails.
struct OldKeyHome {
    bool passphrase_mode = false;
    bool key_file = false;
    WrappedCopy wrapping;
};

// Commits the new key: wrapped under the passphrase, or in the keyring or key file. A settings
// write that fails once the key is committed is left in `late` for after the re-key.
Status commit_new_key(Storage& storage, std::span<const std::uint8_t, 32> key,
                      std::span<const std::uint8_t> passphrase, const OldKeyHome& old,
                      Status& late) {
    if (old.passphrase_mode) {
        NewWrapping wrapping =
            VANTREL_TRY_VALUE(wrap_key(key, passphrase, storage.passphrase_cost));
        VANTREL_TRY(checkpoint(storage, RekeyStep::key_stored));
        {
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.salt = std::move(wrapping.salt);
            storage.meta.wrapped = std::move(wrapping.wrapped);
        }
        if (auto written = storage_settings_write(storage); !written) {
            // The file still holds the old wrapping; memory must not drift from it.
            std::lock_guard lock(storage.settings_mutex);
            storage.meta.salt = old.wrapping.salt;
            storage.meta.wrapped = old.wrapping.wrapped;
            return written;
        }
        return {};
    }
    // An old key file stays until the settings no longer point to it.
    VANTREL_TRY(store_data_key(storage, key, /*keep_old_key_file=*/true));
    VANTREL_TRY(checkpoint(storage, RekeyStep::key_stored));
    bool key_file = false;
    {
        std::lock_guard lock(storage.settings_mutex);
        key_file = storage.meta.key_file;
    }
    late = storage_settings_write(storage);
    if (!late && key_file != old.key_file) {
        // The settings on disk still name the old key's home, which still holds the old key.
        std::lock_guard lock(storage.settings_mutex);
        storage.meta.key_file = old.key_file;
        return std::exchange(late, Status());
    }
    // Otherwise the new key sits where the settings on disk already point: it is committed,
    // even if the write failed.
    if (!key_file) {
        const fs::path key_path = key_file_path(storage);
        if (::unlink(key_path.c_str()) == 0) flush_folder(storage.folder);
    }
    return {};
}

// Phase 3: each staged journal, then its image, put in place. The journal goes first: a stop
// between the two leaves the old image, which the next recovery replaces, beside the journal
// that follows its replacement; never the new image beside the old key's journal. A journal
// of an older image that can't be removed is never replayed and stays under the old key: the
// re-key goes on past it, and its failure goes to `stayed`.
Status replace_staged(Storage& storage, const RekeyFiles& files, std::vector<Error>& stayed) {
    for (std::size_t i = 0; i < files.items.size(); ++i) {
        const RekeyFile& file = files.items[i];
        if (file.journal_kept()) {
            VANTREL_TRY(
                rename_durably(with_extension(file.image, "jrekey"), journal_path(file.image)));
        } else if (file.journal) {
            if (auto removed = system_file_layer()->remove(journal_path(file.image)); !removed)
                stayed.push_back(std::move(removed).error());
        }
        VANTREL_TRY(checkpoint(storage, RekeyStep::journal_replaced, i));
        VANTREL_TRY(rename_durably(with_extension(file.image, "rekey"), file.image));
        VANTREL_TRY(checkpoint(storage, RekeyStep::replaced, i + 1));
    }
    return {};
}

}  // namespace

Status storage_rekey(Storage& storage, std::optional<std::string_view> passphrase,
                     std::span<const fs::path> left_out, std::vector<Error>* stayed) {
    std::unique_lock rekey(storage.rekey_lock);
    const std::optional<Key32> old_key = storage.copy_key();
    if (!old_key) return fail(kStorageLockedText);
    OldKeyHome old;
    {
        std::lock_guard lock(storage.settings_mutex);
        old.passphrase_mode = storage.meta.mode == StorageMode::passphrase;
        old.key_file = storage.meta.key_file;
        old.wrapping = {storage.meta.salt.value_or(""), storage.meta.wrapped.value_or("")};
    }
    SecureBytes kept_passphrase;
    if (old.passphrase_mode) {
        if (!passphrase) return fail("Enter your passphrase");
        VANTREL_TRY(unwrap_key(old.wrapping, *passphrase, storage.passphrase_cost));
        kept_passphrase.assign(bytes_of(*passphrase).begin(), bytes_of(*passphrase).end());
    }
    RekeyFiles files;
    VANTREL_TRY(read_for_rekey(storage, old_key->span(), left_out, files));
    VANTREL_TRY(checkpoint(storage, RekeyStep::read_done));
    const Key32 new_key = random_key_32();
    VANTREL_TRY(checkpoint(storage, RekeyStep::new_key_drawn));
    VANTREL_TRY(stage_for_rekey(storage, new_key.span(), files));
    Status late;
    VANTREL_TRY(commit_new_key(storage, new_key.span(), kept_passphrase, old, late));
    VANTREL_TRY(checkpoint(storage, RekeyStep::settings_written));
    storage.load_key(new_key.span());
    storage.key_generation.fetch_add(1);
    VANTREL_TRY(checkpoint(storage, RekeyStep::key_loaded));
    std::vector<Error> left;
    VANTREL_TRY(replace_staged(storage, files, left));
    if (stayed != nullptr) {
        for (auto& error : left) stayed->push_back(std::move(error));
    } else if (!left.empty()) {
        return prefixed("The storage key changed, but a file under the old key stays: ", left[0]);
    }
    return late;
}

Status passphrase_fault(std::string_view passphrase, PassphraseUse use) {
    const bool choosing = use == PassphraseUse::choose;
    const std::size_t most = choosing ? kMaxNewPassphraseBytes : kMaxPassphraseBytes;
    if (passphrase.size() > most)
        return fail("A passphrase can be at most " + std::to_string(most) + " bytes long.");
    if (!choosing) return {};
    for (std::size_t pos = 0; pos < passphrase.size();) {
        std::size_t len = 1;
        const auto cp = utf8::decode_at(passphrase, pos, len);
        if (!cp) return fail("A passphrase must be UTF-8 text.");
        if (breaks_line(*cp))
            return fail(
                "A passphrase can't hold control characters (such as a line break or a tab).");
        pos += len;
    }
    return {};
}

}  // namespace vantrel::vault
