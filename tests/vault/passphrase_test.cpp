/*
 * Tests how the storage key is kept, wrapped and replaced, with real files in a temporary folder
 * and a fake keyring. The key lives in the keyring, in storage.key when the keyring isn't
 * available, or in storage.json, sealed under a key derived from a passphrase. The storage tests
 * change that state through the vault's functions, then compare the key, the settings and the
 * files, often after another opening. A second fixture stops a re-key at a chosen step through a
 * checkpoint, and the recovery must finish or drop it. A storage with a passphrase opens locked,
 * so its files can be read only after an unlock.
 */
#include "vault/passphrase.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "platform/fake/fake_credential_store.h"
#include "temp_folder.h"
#include "util/base64.h"
#include "vault/files.h"
#include "vault/settings.h"
#include "vault_files.h"

namespace vantrel::vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// 13 characters, above the limit of 8. The array also holds a final null, so code that needs its
// bytes passes 13, not sizeof, which is 14.
const char kPass[] = "correct horse";
// The library's minimum cost: every derivation but the one against libsodium runs at it.
const PassphraseCost kCheap{1, ARGON2_MIN_MEMORY};

class Vault : public ::testing::Test {
  protected:
    testing::TempFolder dir;
    fs::path folder = dir.path() / "history";
    std::shared_ptr<platform::FakeCredentialStore> keyring =
        std::make_shared<platform::FakeCredentialStore>();

    // The cost belongs to the Storage object, not to the settings on disk, so it is set after each
    // opening; a passphrase wrapped at kCheap can't be unlocked at another cost. A failed opening
    // is reported here and gives null, which callers must check before use.
    std::shared_ptr<Storage> open() {
        auto storage = storage_open(folder, keyring, kService);
        EXPECT_TRUE(storage) << storage.message();
        if (!storage) return nullptr;
        (*storage)->passphrase_cost = kCheap;
        return *storage;
    }
    void write_files(Storage& storage) { testing::write_files(storage, folder); }
    void expect_files(Storage& storage) { testing::expect_files(storage, folder); }
    // Goes round Storage and unseals the raw files with the given key, whatever key is loaded.
    // False means that at least one file didn't open, so a false for the old key proves a full
    // change only together with a true for the new one.
    bool key_opens_files(const Key32& key) {
        for (const auto& [name, text] : kFiles) {
            std::ifstream in(folder / name, std::ios::binary);
            const Bytes data(std::istreambuf_iterator<char>(in), {});
            if (!unseal_bytes(key.span(), data)) return false;
        }
        return true;
    }
    std::string json() { return read_text(folder / "storage.json"); }
};

TEST(PassphraseKey, Argon2idMatchesLibsodium) {
    std::array<std::uint8_t, 16> salt;
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 11 + 3);
    const std::string pass = "pässword ünïcode";
    // No cost is passed, so this runs at the default. libsodium is called with 3 passes and 64
    // MiB, given in bytes, and equal output shows that the default means the same. Both get the
    // passphrase as UTF-8 bytes, so its length is more than its number of characters.
    auto ours = derive_passphrase_key(
        std::span(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()), salt);
    ASSERT_TRUE(ours) << ours.message();
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, 32> theirs{};
    ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), pass.data(), pass.size(), salt.data(), 3,
                            std::size_t{64} * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(ours->bytes, theirs);

    // One byte under the 8 that Argon2 requires. An empty passphrase is allowed there, so the salt
    // is what fails, and the cause carries the library's own text.
    const std::uint8_t short_salt[7] = {};
    auto refused = derive_passphrase_key({}, short_salt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "Couldn't derive a key from the passphrase: the stored salt is too short");
    EXPECT_EQ(refused.error().cause, "Salt is too short");
}

TEST_F(Vault, PassphraseLengthIsCountedInCharacters) {
    auto storage = open();
    ASSERT_TRUE(storage);
    for (const char* refused : {"", "1234567", "ééééééé" /* 7 characters, 14 bytes */}) {
        auto set = set_storage_passphrase(*storage, refused);
        ASSERT_FALSE(set) << refused;
        EXPECT_EQ(set.message(), "Use at least 8 characters");
    }
    EXPECT_EQ(json().find("passphrase"), std::string::npos);
    ASSERT_TRUE(set_storage_passphrase(*storage, "éééééééé"));  // 8 characters
    // Takes the key out of memory and leaves the settings alone. Both setting and removing a
    // passphrase need the loaded key, since it has to be wrapped or put back, so both are refused.
    storage->clear_key();
    auto locked = set_storage_passphrase(*storage, "another passphrase");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.message(), "Storage is locked");
    EXPECT_FALSE(set_storage_passphrase(*storage, std::nullopt));
}

TEST_F(Vault, SetUnlockAndRemoveThePassphrase) {
    auto storage = open();
    ASSERT_TRUE(storage);
    write_files(*storage);
    // The reference for the rest of the test: setting, unlocking and removing a passphrase change
    // where this key is kept, not the key itself.
    const Key32 key = *storage->copy_key();

    auto no_pass = unlock_storage(*storage, kPass);
    ASSERT_FALSE(no_pass);
    EXPECT_EQ(no_pass.message(), "No passphrase is set");

    ASSERT_TRUE(set_storage_passphrase(*storage, kPass));
    // A copy left in the keyring or in a key file would give access to the storage without the
    // passphrase.
    EXPECT_FALSE(keyring->secret(kService, kCredentialUser));
    EXPECT_FALSE(fs::exists(folder / "storage.key"));
    auto meta = parse_meta(json());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mode, StorageMode::passphrase);
    EXPECT_FALSE(meta->key_file);
    ASSERT_TRUE(meta->salt && meta->wrapped);
    // A salt of 16 bytes takes 6 Base64 groups of 4, so 24 characters. The wrapped key is 76
    // bytes, the 32 of the key and 44 added by sealing, so 26 groups or 104 characters.
    EXPECT_EQ(meta->salt->size(), 24u);
    EXPECT_EQ(meta->wrapped->size(), 104u);
    EXPECT_EQ(base64_decode(*meta->wrapped)->size(), 76u);

    storage = open();
    ASSERT_TRUE(storage);
    EXPECT_FALSE(storage->has_key());
    auto locked = read_sealed_file(*storage, folder / "scripts.vault");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.message(), "Storage is locked");

    auto wrong = unlock_storage(*storage, "wrong horse");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.message(), "Wrong passphrase");
    EXPECT_FALSE(storage->has_key());

    ASSERT_TRUE(unlock_storage(*storage, kPass));
    EXPECT_EQ(storage->copy_key()->bytes, key.bytes);
    expect_files(*storage);
    EXPECT_TRUE(verify_passphrase(*storage, kPass));

    // Removing it puts the same key back into the keyring.
    ASSERT_TRUE(set_storage_passphrase(*storage, std::nullopt));
    // Equal to the rendering of a default Meta, so the mode is back and neither salt nor wrapped
    // key stays behind.
    EXPECT_EQ(json(), render_meta(Meta{}));
    EXPECT_FALSE(verify_passphrase(*storage, kPass));  // nothing wrapped any more
    ASSERT_TRUE(keyring->secret(kService, kCredentialUser));
    EXPECT_TRUE(std::equal(key.bytes.begin(), key.bytes.end(),
                           keyring->secret(kService, kCredentialUser)->begin()));
    // Removing it again is harmless.
    ASSERT_TRUE(set_storage_passphrase(*storage, std::nullopt));
    storage = open();
    ASSERT_TRUE(storage);
    expect_files(*storage);
}

TEST_F(Vault, ResettingThePassphraseRewrapsTheSameKey) {
    auto storage = open();
    ASSERT_TRUE(storage);
    const Key32 key = *storage->copy_key();
    ASSERT_TRUE(set_storage_passphrase(*storage, kPass));
    // Parsed before the second call overwrites it. The same passphrase must still get a new salt,
    // so the wrapping differs, while the key inside it stays the same.
    const auto first = parse_meta(json());
    ASSERT_TRUE(set_storage_passphrase(*storage, kPass));
    const auto second = parse_meta(json());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->wrapped, second->wrapped);
    storage->clear_key();
    ASSERT_TRUE(unlock_storage(*storage, kPass));
    EXPECT_EQ(storage->copy_key()->bytes, key.bytes);
}

TEST_F(Vault, UnlockReportsDamagedWrapping) {
    ASSERT_TRUE(create_private_folders(folder));
    const auto kek =
        derive_passphrase_key(std::span(reinterpret_cast<const std::uint8_t*>(kPass), 13),
                              std::array<std::uint8_t, 16>{}, kCheap);
    ASSERT_TRUE(kek);
    Meta meta;
    meta.mode = StorageMode::passphrase;
    meta.salt = base64_encode(std::array<std::uint8_t, 16>{});
    // Sealed under the right key, so it decrypts and only the length, 31 instead of 32, gives it
    // away. The derivation above must use the cost that open() sets, or the unlock would derive
    // another key and never reach the length.
    meta.wrapped = base64_encode(*seal_bytes(kek->span(), Bytes(31, 1)));  // a 31-byte key
    struct Case {
        std::optional<std::string> salt, wrapped;
        const char* error;
    } cases[] = {
        {meta.salt, meta.wrapped, "damaged key"},
        {"not base64", meta.wrapped, "The text isn't valid Base64"},
        {meta.salt, std::nullopt, "No passphrase is set"},
        {base64_encode(Bytes(4, 0)), meta.wrapped,
         "Couldn't derive a key from the passphrase: the stored salt is too short"},
    };
    for (const auto& c : cases) {
        meta.salt = c.salt;
        meta.wrapped = c.wrapped;
        std::ofstream(folder / "storage.json", std::ios::trunc) << render_meta(meta);
        // Opens even with damaged wrapping, because nothing is unwrapped until the unlock; the
        // error belongs to that step.
        auto storage = open();
        ASSERT_TRUE(storage);
        auto unlocked = unlock_storage(*storage, kPass);
        ASSERT_FALSE(unlocked) << c.error;
        EXPECT_EQ(unlocked.message(), c.error);
        EXPECT_FALSE(storage->has_key());
    }
}

TEST_F(Vault, RekeyReplacesTheKeyOfEveryFile) {
    auto storage = open();
    ASSERT_TRUE(storage);
    write_files(*storage);
    const Key32 old_key = *storage->copy_key();
    ASSERT_TRUE(storage_rekey(*storage, std::nullopt));
    const Key32 new_key = *storage->copy_key();
    EXPECT_NE(new_key.bytes, old_key.bytes);
    EXPECT_FALSE(key_opens_files(old_key));
    EXPECT_TRUE(key_opens_files(new_key));
    EXPECT_TRUE(std::equal(new_key.bytes.begin(), new_key.bytes.end(),
                           keyring->secret(kService, kCredentialUser)->begin()));
    storage = open();
    ASSERT_TRUE(storage);
    expect_files(*storage);
}

TEST_F(Vault, RekeyWithoutFilesStillCommitsANewKey) {
    // Set before the first opening, so the key goes to storage.key as Base64 text. With no sealed
    // files to stage, the re-key must still replace that file.
    keyring->set_unavailable(true);
    auto storage = open();
    ASSERT_TRUE(storage);
    const std::string before = read_text(folder / "storage.key");
    ASSERT_TRUE(storage_rekey(*storage, std::nullopt));
    EXPECT_NE(read_text(folder / "storage.key"), before);
    const Key32 key = *storage->copy_key();
    EXPECT_EQ(*base64_decode(read_text(folder / "storage.key")),
              SecureBytes(key.bytes.begin(), key.bytes.end()));
}

TEST_F(Vault, RekeyWithADamagedFileChangesNothing) {
    auto storage = open();
    ASSERT_TRUE(storage);
    write_files(*storage);
    // Not one of kFiles, or key_opens_files would fail further down. The re-key has to notice the
    // damage before it replaces anything, so that the old key, the settings and the files still
    // belong together.
    std::ofstream(folder / "radios" / "00000002.vault", std::ios::binary) << "damaged";
    const Key32 old_key = *storage->copy_key();
    const std::string settings = json();
    auto rekeyed = storage_rekey(*storage, std::nullopt);
    ASSERT_FALSE(rekeyed);
    EXPECT_EQ(rekeyed.message(), (folder / "radios" / "00000002.vault").string() +
                                     " couldn't be decrypted, so nothing was changed");
    EXPECT_EQ(storage->copy_key()->bytes, old_key.bytes);
    EXPECT_EQ(json(), settings);
    EXPECT_TRUE(key_opens_files(old_key));
    EXPECT_TRUE(collect_files_with_extension(folder, "rekey").empty());

    storage->clear_key();
    auto locked = storage_rekey(*storage, std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.message(), "Storage is locked");
}

// In keyring mode the new key is committed once it is in the home the settings name; a settings
// write that fails after that is reported, and the re-key still completes.
TEST_F(Vault, KeyringRekeyReportsAFailedSettingsWrite) {
    auto storage = open();
    ASSERT_TRUE(storage);
    write_files(*storage);
    const Key32 old_key = *storage->copy_key();
    const std::string settings = json();
    // A non-empty folder at "storage.json" makes the rename of the new settings fail.
    fs::remove(folder / "storage.json");
    fs::create_directories(folder / "storage.json" / "in the way");

    // A failure that still changes the key: callers can't take an error from a re-key to mean that
    // the old key is loaded.
    auto rekeyed = storage_rekey(*storage, std::nullopt);
    ASSERT_FALSE(rekeyed);
    EXPECT_TRUE(
        rekeyed.message().starts_with("Couldn't replace " + (folder / "storage.json").string()))
        << rekeyed.message();
    const Key32 new_key = *storage->copy_key();
    EXPECT_NE(new_key.bytes, old_key.bytes);
    EXPECT_TRUE(key_opens_files(new_key));
    EXPECT_TRUE(std::equal(new_key.bytes.begin(), new_key.bytes.end(),
                           keyring->secret(kService, kCredentialUser)->begin()));
    expect_files(*storage);

    // The saved settings still fit, since in keyring mode they name the keyring and hold no key.
    // With passphrase settings this would bring the old wrapped key back.
    fs::remove_all(folder / "storage.json");
    std::ofstream(folder / "storage.json", std::ios::binary) << settings;
    storage.reset();
    storage = open();
    ASSERT_TRUE(storage);
    expect_files(*storage);
}

TEST_F(Vault, PassphraseRekeyChecksThePassphraseFirst) {
    auto storage = open();
    ASSERT_TRUE(storage);
    write_files(*storage);
    ASSERT_TRUE(set_storage_passphrase(*storage, kPass));
    // A damaged file would stop the re-key later; the passphrase is refused before it is read.
    std::ofstream(folder / "radios" / "00000002.vault", std::ios::binary) << "damaged";
    const std::string settings = json();
    auto none = storage_rekey(*storage, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.message(), "Enter your passphrase");
    auto wrong = storage_rekey(*storage, "wrong horse");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.message(), "Wrong passphrase");
    EXPECT_EQ(json(), settings);
    fs::remove(folder / "radios" / "00000002.vault");

    const Key32 old_key = *storage->copy_key();
    ASSERT_TRUE(storage_rekey(*storage, kPass));
    EXPECT_NE(json(), settings);
    EXPECT_FALSE(key_opens_files(old_key));
    storage = open();
    ASSERT_TRUE(storage);
    ASSERT_TRUE(unlock_storage(*storage, kPass));
    EXPECT_NE(storage->copy_key()->bytes, old_key.bytes);
    expect_files(*storage);
}

// A re-key stopped at each of its steps, as by a crash: the next opening loads the key the
// settings point to, and the staged files follow it. Nothing is lost.
struct Crash {
    const char* name;
    RekeyStep step;
    // For the steps staged and replaced, how many files are done; 0 for the steps that come once.
    std::size_t index;
    bool new_key;  // the key the next opening loads
};

// The result flips at key_stored, because the keyring is where the settings say the key is. Before
// that, staged files are sealed with a key that was never stored, so the old files must stay;
// after it the staged files are the valid ones, and the next opening has to finish the renames.
// Three staged files are all of them.
const Crash kKeyringCrashes[] = {
    {"after reading", RekeyStep::read_done, 0, false},
    {"after drawing the key", RekeyStep::new_key_drawn, 0, false},
    {"after staging one file", RekeyStep::staged, 1, false},
    {"after staging every file", RekeyStep::staged, 3, false},
    {"after storing the new key", RekeyStep::key_stored, 0, true},
    {"after writing the settings", RekeyStep::settings_written, 0, true},
    {"after loading the key", RekeyStep::key_loaded, 0, true},
    {"after one rename", RekeyStep::replaced, 1, true},
    {"after two renames", RekeyStep::replaced, 2, true},
};

class RekeyCrash : public Vault {
  protected:
    // Runs a re-key that stops at `crash`, then opens the storage again.
    std::shared_ptr<Storage> crash_and_reopen(std::shared_ptr<Storage> storage, const Crash& crash,
                                              std::optional<std::string_view> passphrase) {
        // An error returned here makes storage_rekey fail at that step with the same error. The
        // lambda refers to crash instead of copying it, so the row must exist for as long as the
        // checkpoint can be called.
        storage->rekey_checkpoint = [&](RekeyStep step, std::size_t index) -> Status {
            if (step == crash.step && index == crash.index) return fail("stopped");
            return {};
        };
        auto rekeyed = storage_rekey(*storage, passphrase);
        // Also catches a row whose step and index never come up: the re-key would then succeed.
        EXPECT_FALSE(rekeyed) << crash.name;
        if (!rekeyed) {
            EXPECT_EQ(rekeyed.message(), "stopped") << crash.name;
        }
        storage.reset();
        return open();
    }
};

TEST_F(RekeyCrash, KeyringModeRecoversAtEveryStep) {
    for (const Crash& crash : kKeyringCrashes) {
        SCOPED_TRACE(crash.name);
        testing::TempFolder other;
        folder = other.path() / "history";
        keyring = std::make_shared<platform::FakeCredentialStore>();
        auto storage = open();
        ASSERT_TRUE(storage);
        write_files(*storage);
        const Key32 old_key = *storage->copy_key();

        storage = crash_and_reopen(storage, crash, std::nullopt);
        ASSERT_TRUE(storage);
        EXPECT_EQ(storage->copy_key()->bytes != old_key.bytes, crash.new_key);
        expect_files(*storage);
        EXPECT_EQ(key_opens_files(old_key), !crash.new_key);
    }
}

TEST_F(RekeyCrash, KeyFileModeRecoversWhereverTheSettingsPoint) {
    struct Case {
        Crash crash;
        bool keyring_back;  // the keyring works again by the time of the re-key
    } cases[] = {
        {{"key file replaced", RekeyStep::key_stored, 0, true}, false},
        // The new key went to the keyring, but the settings still name the key file: the old key
        // file must still be there and win.
        {{"moved to the keyring, settings not yet written", RekeyStep::key_stored, 0, false}, true},
        {{"moved to the keyring and committed", RekeyStep::settings_written, 0, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crash.name);
        testing::TempFolder other;
        folder = other.path() / "history";
        keyring = std::make_shared<platform::FakeCredentialStore>();
        keyring->set_unavailable(true);
        auto storage = open();
        ASSERT_TRUE(storage);
        ASSERT_TRUE(read_storage_status(*storage).key_file);
        write_files(*storage);
        const Key32 old_key = *storage->copy_key();
        keyring->set_unavailable(!c.keyring_back);

        storage = crash_and_reopen(storage, c.crash, std::nullopt);
        ASSERT_TRUE(storage);
        EXPECT_EQ(storage->copy_key()->bytes != old_key.bytes, c.crash.new_key);
        expect_files(*storage);
        // True unless the key was moved and committed. The first row never gets the keyring back
        // and the second stops before the settings change, so both stay with the key file; the
        // third leaves it, and storage.key must be gone.
        EXPECT_EQ(read_storage_status(*storage).key_file, !(c.keyring_back && c.crash.new_key));
        EXPECT_FALSE(fs::exists(folder / "storage.key.tmp"));
        if (c.keyring_back && c.crash.new_key) {
            EXPECT_FALSE(fs::exists(folder / "storage.key"));
        }
    }
}

TEST_F(RekeyCrash, PassphraseModeRecoversAtUnlock) {
    const Crash crashes[] = {
        {"after staging one file", RekeyStep::staged, 1, false},
        {"wrapped, settings not yet written", RekeyStep::key_stored, 0, false},
        {"after one rename", RekeyStep::replaced, 1, true},
    };
    // One passphrase storage, copied for every case: each derivation is slow.
    testing::TempFolder templ;
    folder = templ.path() / "history";
    Key32 old_key;
    {
        // The block releases the storage before its folder is copied; only the key is kept for the
        // cases.
        auto storage = open();
        ASSERT_TRUE(storage);
        write_files(*storage);
        ASSERT_TRUE(set_storage_passphrase(*storage, kPass));
        old_key = *storage->copy_key();
    }
    const fs::path template_folder = folder;
    for (const Crash& crash : crashes) {
        SCOPED_TRACE(crash.name);
        testing::TempFolder other;
        folder = other.path() / "history";
        fs::copy(template_folder, folder, fs::copy_options::recursive);
        auto storage = open();
        ASSERT_TRUE(storage);
        storage->load_key(old_key.span());  // as an unlock would, without another derivation

        storage = crash_and_reopen(storage, crash, kPass);
        ASSERT_TRUE(storage);
        EXPECT_FALSE(storage->has_key());
        // Staged files wait for the key: the locked opening leaves them alone.
        ASSERT_TRUE(unlock_storage(*storage, kPass));
        // The unlock takes the key from the settings as the crash left them, and only then can the
        // staged files be matched to it.
        EXPECT_EQ(storage->copy_key()->bytes != old_key.bytes, crash.new_key);
        expect_files(*storage);
    }
}

}  // namespace
}  // namespace vantrel::vault
