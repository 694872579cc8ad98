/*
 * Checks how the storage settings are written and parsed, and what opening a storage does with the
 * settings, the key and the sealed files it finds. The parsing tests work on text alone. The
 * StorageOpen tests prepare a folder and a fake keyring, open the storage, and often drop it and
 * open it again to see what was really kept. The running rule is that a new key is made only where
 * no stored data would become unreadable by it; otherwise opening fails with an exact message and
 * leaves the folder as it was. The last test covers the file search by extension.
 */
#include "vault/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/fake/fake_credential_store.h"
#include "temp_folder.h"
#include "util/base64.h"
#include "vault/files.h"
#include "vault_files.h"

namespace vantrel::vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The exact text, without a final newline. It is compared both with the rendered defaults and with
// the file a first start leaves behind. A key file name isn't part of it, since that field is
// written only when set.
const char kNewStorageJson[] = R"({
  "version": 1,
  "mode": "keyring",
  "keyFile": false,
  "salt": null,
  "wrapped": null,
  "retentionDays": null,
  "keepLogs": false
})";

TEST(StorageJson, NewSettingsHaveTheExactText) {
    EXPECT_EQ(render_meta(Meta{}), kNewStorageJson);
}

TEST(StorageJson, EveryFieldRoundTrips) {
    Meta meta;
    meta.version = 7;
    meta.mode = StorageMode::passphrase;
    meta.salt = "c2FsdA==";
    meta.wrapped = "a \"quoted\"\\ text\n\x01";
    // The largest unsigned 32-bit value, which must come out in full and not as a negative or
    // rounded number.
    meta.retention_days = 4294967295u;
    meta.keep_logs = true;
    meta.key_file_name = "storage-2.key";
    const std::string text = render_meta(meta);
    // The optional name has its fixed place directly after "keyFile".
    EXPECT_NE(text.find("\"keyFile\": false,\n  \"keyFileName\": \"storage-2.key\",\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\"retentionDays\": 4294967295,\n  \"keepLogs\": true\n}")) << text;
    EXPECT_NE(text.find(R"("wrapped": "a \"quoted\"\\ text\n\u0001")"), std::string::npos) << text;
    auto back = parse_meta(text);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(*back, meta);
}

TEST(StorageJson, ReadingTable) {
    // Columns count from 1 and point at the last character read. In the duplicate case the second
    // "mode" fills columns 31 to 36, so the error names 36, its closing quote. In the case with
    // trailing text the object ends at column 30 and the stray x stands at 32.
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"version":1,"mode":"keyring"})", nullptr},
        {R"({"mode":"keyring","other":[1,{"x":2}],"version":1} )", nullptr},
        {R"({"version":1,"mode":"keyring","salt":null,"retentionDays":null})", nullptr},
        {R"({"mode":"keyring"})", "missing field \"version\""},
        {R"({"version":1})", "missing field \"mode\""},
        {R"({"version":1,"mode":"Keyring"})", "\"mode\" must be \"keyring\" or \"passphrase\""},
        {R"({"version":1,"mode":"keyring","mode":"passphrase"})",
         "duplicate field `mode` at line 1 column 36"},
        {R"({"version":1,"mode":"keyring","keyFile":1})", "\"keyFile\" must be true or false"},
        {R"({"version":-1,"mode":"keyring"})", "\"version\" must be an unsigned 32-bit integer"},
        {R"({"version":4294967296,"mode":"keyring"})",
         "\"version\" must be an unsigned 32-bit integer"},
        {R"({"version":1.5,"mode":"keyring"})", "\"version\" must be an unsigned 32-bit integer"},
        {R"({"version":1,"mode":"keyring","keyFileName":null})", nullptr},
        {R"({"version":1,"mode":"keyring","keyFileName":"../storage.key"})",
         "\"keyFileName\" must name a file in the storage folder ending in \".key\""},
        {R"({"version":1,"mode":"keyring","keyFileName":"storage.json"})",
         "\"keyFileName\" must name a file in the storage folder ending in \".key\""},
        {R"({"version":1,"mode":"keyring","salt":5})", "\"salt\" must be a text or null"},
        {R"({"version":1,"mode":"keyring","retentionDays":"7"})",
         "\"retentionDays\" must be an unsigned 32-bit integer"},
        {R"([1])", "the settings must be a JSON object"},
        {R"({"version":1,"mode":"keyring"} x)", "trailing characters at line 1 column 32"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto meta = parse_meta(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(meta) << c.text << ": " << meta.message();
            // The accepted texts all mean the defaults: a missing optional field equals null,
            // unknown fields are skipped whatever they hold, and the order of fields is free.
            EXPECT_EQ(*meta, Meta{}) << c.text;
        } else {
            ASSERT_FALSE(meta) << c.text;
            // Only the start is compared, so a message may go on with a position that the table
            // doesn't spell out.
            EXPECT_TRUE(meta.message().starts_with(c.error)) << c.text << " -> " << meta.message();
        }
    }
}

// Holds what an open depends on. open() reads the folder and the keyring at the time of the call,
// so a test can assign new ones and start over within a loop.
class StorageOpen : public ::testing::Test {
  protected:
    testing::TempFolder dir;
    // Neither "data" nor "history" is created here, so a test that doesn't make them checks that
    // opening does.
    fs::path folder = dir.path() / "data" / "history";
    std::shared_ptr<platform::FakeCredentialStore> keyring =
        std::make_shared<platform::FakeCredentialStore>();

    Result<std::shared_ptr<Storage>> open() { return storage_open(folder, keyring, kService); }
    // Reports a failure without ending the test and then returns null, so callers check the
    // pointer before using it.
    std::shared_ptr<Storage> open_ok() {
        auto storage = open();
        EXPECT_TRUE(storage) << storage.message();
        return storage ? *storage : nullptr;
    }
    std::optional<SecureBytes> keyring_secret() {
        return keyring->secret(kService, kCredentialUser);
    }
};

TEST_F(StorageOpen, FirstStartKeepsTheKeyInTheKeyring) {
    auto storage = open_ok();
    ASSERT_TRUE(storage);
    EXPECT_EQ(mode_of(folder), 0700u);
    // The parent folder was created by the same open, so it has to be private as well.
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(read_text(folder / "storage.json"), kNewStorageJson);
    EXPECT_EQ(mode_of(folder / "storage.json"), 0600u);
    // The keyring kept the key, so no copy of it may lie on disk.
    EXPECT_FALSE(fs::exists(folder / "storage.key"));
    ASSERT_TRUE(keyring_secret());
    EXPECT_EQ(keyring_secret()->size(), 32u);
    EXPECT_EQ((read_storage_status(*storage)),
              (StorageStatus{StorageMode::keyring, true, false, std::nullopt}));

    ASSERT_TRUE(write_sealed_file(*storage, folder / "scripts.vault", bytes_of("abc")));
    // Dropping the storage takes its copy of the key with it. The second open can read the file
    // only with the key from the keyring.
    storage.reset();
    auto again = open_ok();
    auto read = read_sealed_file(*again, folder / "scripts.vault");
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->size(), 3u);
}

TEST_F(StorageOpen, KeyFileWhenTheKeyringDoesNotKeepTheKey) {
    // First the keyring refuses to store, then it accepts the key but keeps only 31 of its 32
    // bytes. Both must end with a key file, so a store call that reports success isn't proof
    // enough that the key was kept.
    for (bool unavailable : {true, false}) {
        testing::TempFolder other;
        folder = other.path() / "history";
        keyring = std::make_shared<platform::FakeCredentialStore>();
        keyring->set_unavailable(unavailable);
        if (!unavailable) keyring->set_truncate_to(31);  // stores, but not faithfully
        auto storage = open_ok();
        ASSERT_TRUE(storage);
        const std::string key_text = read_text(folder / "storage.key");
        // Base64 turns 32 bytes into 44 characters, padding included, so this length leaves no
        // room for a newline.
        EXPECT_EQ(key_text.size(), 44u);
        EXPECT_EQ(mode_of(folder / "storage.key"), 0600u);
        EXPECT_FALSE(fs::exists(folder / "storage.key.tmp"));
        EXPECT_NE(read_text(folder / "storage.json").find("\"keyFile\": true,"), std::string::npos);
        EXPECT_EQ(base64_decode(key_text)->size(), 32u);

        ASSERT_TRUE(write_sealed_file(*storage, folder / "a.vault", bytes_of("abc")));
        storage.reset();
        keyring->set_unavailable(true);  // the key file alone opens it again
        auto again = open_ok();
        ASSERT_TRUE(again);
        auto read = read_sealed_file(*again, folder / "a.vault");
        EXPECT_TRUE(read && read->has_value());
    }
}

TEST_F(StorageOpen, KeyFileAndKeyringFailures) {
    const std::string json_key_file = R"({"version":1,"mode":"keyring","keyFile":true})";
    // Base64 of 31, 32 and 33 bytes is 44 characters each time, with two, one and no padding
    // signs. The text's length can't tell a key of the wrong size, only the decoded length can.
    const std::string key31 = base64_encode(Bytes(31, 7)), key32 = base64_encode(Bytes(32, 7)),
                      key33 = base64_encode(Bytes(33, 7));
    // The altered texts stay close to the valid one. The leading space replaces a character, so
    // the length is still 44. In the padding case the 43rd character carries four bits of data and
    // two that must be zero; B has the value 1, which sets one of those two.
    struct Case {
        const char* name;
        std::optional<std::string> key_file;
        std::string error;
    } cases[] = {
        {"trailing newline", key32 + "\n", "The text isn't valid Base64"},
        {"leading space", " " + key32.substr(1), "The text isn't valid Base64"},
        {"non-canonical padding", key32.substr(0, 42) + "B=", "The text isn't valid Base64"},
        {"31 bytes", key31, "damaged storage key"},
        {"33 bytes", key33, "damaged storage key"},
        {"missing", std::nullopt,
         "The storage key file is missing: Couldn't read " + (folder / "storage.key").string() +
             ": it doesn't exist"},
    };
    ASSERT_TRUE(create_private_folders(folder));
    for (const auto& c : cases) {
        write_text(folder / "storage.json", json_key_file);
        // Removes the file of the case before, so that "missing" really finds none. Removing a
        // file that isn't there is no error.
        fs::remove(folder / "storage.key");
        if (c.key_file) write_text(folder / "storage.key", *c.key_file);
        auto storage = open();
        ASSERT_FALSE(storage) << c.name;
        EXPECT_EQ(storage.message(), c.error) << c.name;
    }
    write_text(folder / "storage.key", key32);
    EXPECT_TRUE(open()) << "a valid key file opens";

    // These settings don't mention a key file, so the key is looked for in the keyring, which is
    // empty. The valid storage.key written just above is still in the folder and must not be used
    // in its place.
    write_text(folder / "storage.json", R"({"version":1,"mode":"keyring"})");
    auto storage = open();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.message(),
              "Vantrel's storage key isn't in the system keyring (is the keyring unlocked?): "
              "No matching entry found in the credential store");
    // A key from the keyring goes through the same size check as one from a file: 33 bytes are
    // refused, not cut to 32.
    ASSERT_TRUE(keyring->set_secret(kService, kCredentialUser, Bytes(33, 1)));
    storage = open();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.message(), "damaged storage key");
}

// Damaged settings aren't treated like missing ones. Starting afresh could overwrite the only
// record of where the key is, so the file stays as it is and no key appears in either place.
TEST_F(StorageOpen, DamagedSettingsMakeNoNewKey) {
    ASSERT_TRUE(create_private_folders(folder));
    for (const std::string text :
         {"", "{\"mode\":\"keyring\"}", "{\"version\":1,\"mode\":\"Keyring\"}"}) {
        write_text(folder / "storage.json", text);
        auto storage = open();
        ASSERT_FALSE(storage) << text;
        EXPECT_TRUE(storage.message().starts_with("storage.json is damaged: "))
            << storage.message();
        EXPECT_EQ(read_text(folder / "storage.json"), text);
        EXPECT_FALSE(keyring_secret());
        EXPECT_FALSE(fs::exists(folder / "storage.key"));
    }
}

TEST_F(StorageOpen, PassphraseModeOpensLockedDespiteAnOldKeyringEntry) {
    ASSERT_TRUE(create_private_folders(folder));
    // This entry has the right size and would pass as a key, so only the mode in the settings
    // keeps it from being loaded.
    ASSERT_TRUE(keyring->set_secret(kService, kCredentialUser, Bytes(32, 1)));
    write_text(folder / "storage.json",
               R"({"version":1,"mode":"passphrase","salt":"x","wrapped":"y"})");
    auto storage = open_ok();
    ASSERT_TRUE(storage);
    EXPECT_FALSE(storage->has_key());
    EXPECT_TRUE(storage_uses_passphrase(*storage));
    // The storage is locked, but an absent file still reads as nothing.
    auto read = read_sealed_file(*storage, folder / "none.vault");
    EXPECT_TRUE(read && !read->has_value());
}

TEST_F(StorageOpen, UnknownVersionIsWrittenBackUnchanged) {
    ASSERT_TRUE(create_private_folders(folder));
    ASSERT_TRUE(keyring->set_secret(kService, kCredentialUser, Bytes(32, 1)));
    // The version is higher than the 1 that new settings get, and the field "future" isn't known
    // to the parser. Neither stops the storage from opening.
    write_text(folder / "storage.json", R"({"version":2,"mode":"keyring","future":true})");
    auto storage = open_ok();
    ASSERT_TRUE(storage);
    // Changing a setting makes the file be written again. The version must come out as 2 and not
    // be reset to the default.
    ASSERT_TRUE(storage_set_keep_logs(*storage, true));
    EXPECT_TRUE(storage_keep_logs(*storage));
    const std::string text = read_text(folder / "storage.json");
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n")) << text;
    EXPECT_TRUE(text.ends_with("\"keepLogs\": true\n}")) << text;
}

// The settings file is gone but the key and sealed data are not: the key is reused where it
// lives, never replaced.
TEST_F(StorageOpen, LostSettingsReuseTheExistingKey) {
    // Runs once with the key in the keyring and once with it in storage.key, since the search for
    // an existing key has to cover both.
    for (bool keyring_available : {true, false}) {
        testing::TempFolder other;
        folder = other.path() / "history";
        keyring = std::make_shared<platform::FakeCredentialStore>();
        keyring->set_unavailable(!keyring_available);
        auto storage = open_ok();
        ASSERT_TRUE(storage);
        fs::create_directory(folder / "radios");
        ASSERT_TRUE(
            write_sealed_file(*storage, folder / "radios" / "00000001.vault", bytes_of("db")));
        const std::string key_file_before = read_text(folder / "storage.key");
        storage.reset();
        // With sealed data present and only the settings gone, a fresh key would make the data
        // unreadable. The read after the next open succeeds only if the old key was found.
        fs::remove(folder / "storage.json");

        auto again = open_ok();
        ASSERT_TRUE(again);
        auto read = read_sealed_file(*again, folder / "radios" / "00000001.vault");
        ASSERT_TRUE(read) << read.message();
        EXPECT_TRUE(read->has_value());
        // The rebuilt settings must record where the key was found, or the following start would
        // look in the wrong place.
        EXPECT_EQ(read_storage_status(*again).key_file, !keyring_available);
        EXPECT_EQ(read_text(folder / "storage.key"), key_file_before);
    }
}

// A start without storage.json never takes a key that a wipe marked as given up; a list that
// doesn't name the key (damaged, cut, another key's) leaves the key in use.
TEST_F(StorageOpen, LostSettingsNeverTakeAnAbandonedKey) {
    // Produces the text that giving up a key leaves in the list, made in a scratch folder so that
    // the folder under test isn't changed. The cases can then cut it or add to it before it is
    // planted.
    const auto mark_of = [](const Key32& key) {
        testing::TempFolder scratch;
        EXPECT_TRUE(abandon_key(scratch.path(), key.span()));
        return read_text(scratch.path() / kAbandonedKeysFile);
    };
    const std::string other = mark_of(random_key_32());
    // Each list is built from the mark of the key in use. "taken" tells whether the next open goes
    // on with that key; with sealed data present and the key marked, opening must fail instead.
    // Lines that aren't valid hex don't hide a mark after them, while a list that has grown too
    // large is disregarded as a whole, even though the mark is in it.
    const struct {
        const char* name;
        std::function<std::string(const std::string& mark)> list;
        bool sealed_data;
        bool taken;
    } cases[] = {
        {"marked", [](const std::string& m) { return m; }, false, false},
        {"marked after damaged lines",
         [](const std::string& m) { return "not hex\n" + std::string(64, 'g') + "\n" + m; }, false,
         false},
        {"marked, with sealed data", [](const std::string& m) { return m; }, true, false},
        {"another key's mark", [&](const std::string&) { return other; }, false, true},
        {"a mark cut short", [](const std::string& m) { return m.substr(0, 40); }, false, true},
        {"an oversized list", [](const std::string& m) { return m + std::string(5000, 'a'); },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder place;
        folder = place.path() / "history";
        keyring = std::make_shared<platform::FakeCredentialStore>();
        // With the keyring out of reach the key goes into storage.key, which makes that file the
        // only place where the next open can find one.
        keyring->set_unavailable(true);
        auto storage = open_ok();
        ASSERT_TRUE(storage);
        // Kept to compare with later, because the storage and its key are dropped before the list
        // is planted.
        const Key32 old_key = *storage->copy_key();
        if (c.sealed_data) {
            fs::create_directory(folder / "radios");
            ASSERT_TRUE(
                write_sealed_file(*storage, folder / "radios" / "00000001.vault", bytes_of("db")));
        }
        storage.reset();
        fs::remove(folder / "storage.json");
        write_text(folder / kAbandonedKeysFile, c.list(mark_of(old_key)));

        auto again = open();
        // The marked key may not be used, and a new one couldn't open what is sealed here, so
        // opening is refused and no settings are written. Without sealed data a new key does no
        // harm, and the open succeeds.
        if (c.sealed_data) {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.message(),
                      "storage.json is missing, and the only storage key found is one a wipe "
                      "gave up, so it isn't used again and nothing sealed in " +
                          folder.string() +
                          " can be opened: remove the key files and the sealed files there, then "
                          "start Vantrel again");
            EXPECT_FALSE(fs::exists(folder / "storage.json"));
            continue;
        }
        ASSERT_TRUE(again) << again.message();
        EXPECT_EQ((*again)->copy_key()->bytes == old_key.bytes, c.taken);
        // A new key gets a file name of its own, so the given-up key in storage.key isn't
        // overwritten.
        EXPECT_EQ(fs::exists(folder / "storage-2.key"), !c.taken);
        again->reset();
        // The settings now name the key in use, and the next start takes it.
        auto reopened = open_ok();
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->copy_key()->bytes == old_key.bytes, c.taken);
    }
}

TEST_F(StorageOpen, LostSettingsAndKeyWithSealedDataFail) {
    ASSERT_TRUE(create_private_folders(folder / "radios"));
    // The content isn't a sealed image at all. The presence of a .vault file is enough to prevent
    // a new key, whether or not it could ever be opened.
    write_text(folder / "radios" / "00000001.vault", "sealed under a key that is gone");
    auto storage = open();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.message(),
              "storage.json is missing and no storage key was found for the stored data, so no new "
              "key was made "
              "(a new key would make the stored data unreadable)");
    // Nothing may be left behind that would make the next start look like an ordinary one, so
    // neither settings nor a key in either place is created.
    EXPECT_FALSE(fs::exists(folder / "storage.json"));
    EXPECT_FALSE(keyring_secret());
    EXPECT_FALSE(fs::exists(folder / "storage.key"));
}

// A .rekey file is a staged replacement for the .vault file of the same name. On opening, the key
// in use decides: a staged file that it opens takes the place of the old one, and one that it
// doesn't open is deleted, leaving the old file.
TEST_F(StorageOpen, RecoveryRenamesWhatOpensAndDeletesTheRest) {
    auto storage = open_ok();
    ASSERT_TRUE(storage);
    const Key32 current = *storage->copy_key();
    const Key32 other = random_key_32();
    fs::create_directory(folder / "radios");
    const fs::path a = folder / "radios" / "00000001.vault", b = folder / "scripts.vault";
    ASSERT_TRUE(write_sealed_file(*storage, a, bytes_of("old a")));
    ASSERT_TRUE(write_sealed_file(*storage, b, bytes_of("old b")));
    const Bytes staged_a = *seal_bytes(current.span(), bytes_of("new a"));
    // Sealed under a key the storage doesn't hold, so this replacement has to be dropped and "old
    // b" must stay.
    const Bytes staged_b = *seal_bytes(other.span(), bytes_of("new b"));
    // The stream is a temporary object, closed at the end of the statement, so the file is
    // complete before the storage is opened again.
    std::ofstream(folder / "radios" / "00000001.rekey", std::ios::binary)
        .write(reinterpret_cast<const char*>(staged_a.data()),
               static_cast<std::streamsize>(staged_a.size()));
    std::ofstream(folder / "scripts.rekey", std::ios::binary)
        .write(reinterpret_cast<const char*>(staged_b.data()),
               static_cast<std::streamsize>(staged_b.size()));
    // The staged files are dealt with during opening, so the storage has to be dropped and opened
    // once more.
    storage.reset();

    auto again = open_ok();
    ASSERT_TRUE(again);
    EXPECT_TRUE(collect_files_with_extension(folder, "rekey").empty());
    auto read_a = read_sealed_file(*again, a);
    auto read_b = read_sealed_file(*again, b);
    ASSERT_TRUE(read_a && read_b);
    EXPECT_EQ(std::string((*read_a)->begin(), (*read_a)->end()), "new a");
    EXPECT_EQ(std::string((*read_b)->begin(), (*read_b)->end()), "old b");
}

TEST(CollectFiles, MatchesTheExactExtensionDepthFirst) {
    testing::TempFolder dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "radios" / "deeper");
    fs::create_directories(root / "elsewhere");
    // For std::filesystem ".vault" is a name without an extension, "x.VAULT" differs in case, and
    // the extension of "x.vault.bak" is ".bak". None of the three may be found.
    for (const char* name :
         {"scripts.vault", ".vault", "x.VAULT", "x.vault.bak", "radios/00000001.vault",
          "radios/deeper/a.vault", "radios/b.rekey", "elsewhere/linked.vault"})
        write_text(root / name, "");
    // A linked folder isn't entered, so linked.vault is found once, under "elsewhere", and not
    // again through "radios/link". The linked file made next does count, under its own name.
    fs::create_directory_symlink(root / "elsewhere", root / "radios" / "link");
    fs::create_symlink(root / "scripts.vault", root / "alias.vault");

    auto found = collect_files_with_extension(root, "vault");
    std::vector<std::string> names;
    for (const auto& p : found) names.push_back(p.lexically_relative(root).string());
    // The order in which a directory lists its entries isn't specified, so the names are sorted
    // before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alias.vault", "elsewhere/linked.vault",
                                               "radios/00000001.vault", "radios/deeper/a.vault",
                                               "scripts.vault"}));
    EXPECT_EQ(collect_files_with_extension(root, "rekey").size(), 1u);
    // A folder that doesn't exist gives an empty list and no error, so callers needn't check for
    // it first.
    EXPECT_TRUE(collect_files_with_extension(root / "absent", "vault").empty());
}

}  // namespace
}  // namespace vantrel::vault
