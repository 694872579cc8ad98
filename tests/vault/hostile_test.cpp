// A storage folder as a hostile or broken disk presents it: each entry gives a clear error or is
// skipped safely, nothing outside the folder changes and no stored data is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "log/log.h"
#include "platform/fake/fake_credential_store.h"
#include "temp_folder.h"
#include "vault/files.h"
#include "vault/passphrase.h"
#include "vault/settings.h"
#include "vault_files.h"

namespace vantrel::vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A sparse file this large can't be a sealed file (the limit is checked before reading).
constexpr std::uintmax_t kHuge = std::uintmax_t{300} << 30;

// The stream creates the file or empties an existing one, because resize_file needs a file to work
// on. The resize then only sets the length, 300 << 30 = 322122547200 bytes, and writes no data.
void make_huge(const fs::path& p) {
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, kHuge);
}

// mkfifo fails on a path that exists, so an earlier entry is removed first. A plain open of a FIFO
// for reading waits for a writer, so code that didn't check the file type would hang here instead
// of giving an error. A failed ASSERT leaves only this helper, not the test.
void make_fifo(const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// One row of the table: an entry to place and what the vault must make of it. A row with
// open_error ends at the failed opening, so its other expectations stay null or false.
struct Hostile {
    const char* name;
    // Places the hostile entry; `victim` is a file outside the storage folder.
    std::function<void(const fs::path& folder, const fs::path& victim)> arrange;
    const char* open_error;   // the opening fails with a text containing this; null: it opens
    const char* probe;        // a path whose sealed read fails ...
    const char* probe_error;  // ... with a text containing this
    bool probe_replaced;      // a sealed write to the probe replaces the entry
    const char* rekey_error;  // the re-key fails with a text containing this; null: it succeeds
    const char* set_aside;    // a staged file the opening must have set aside
};

const Hostile kHostile[] = {
    {"huge staged file", [](auto& d, auto&) { make_huge(d / "radios" / "00000001.rekey"); },
     nullptr, nullptr, nullptr, false, nullptr, "radios/00000001.rekey"},
    {"FIFO as staged file", [](auto& d, auto&) { make_fifo(d / "scripts.rekey"); }, nullptr,
     nullptr, nullptr, false, nullptr, "scripts.rekey"},
    {"link as staged file",
     [](auto& d, auto& v) { fs::create_symlink(v, d / "radios" / "0000abcd.rekey"); }, nullptr,
     nullptr, nullptr, false, nullptr, "radios/0000abcd.rekey"},
    {"huge settings", [](auto& d, auto&) { make_huge(d / "storage.json"); }, "is too large",
     nullptr, nullptr, false, nullptr, nullptr},
    {"FIFO as settings", [](auto& d, auto&) { make_fifo(d / "storage.json"); },
     "storage.json: it isn't a regular file", nullptr, nullptr, false, nullptr, nullptr},
    {"folder as settings",
     [](auto& d, auto&) {
         fs::remove(d / "storage.json");
         fs::create_directory(d / "storage.json");
     },
     "storage.json: it is a folder", nullptr, nullptr, false, nullptr, nullptr},
    {"link as settings",
     [](auto& d, auto& v) {
         // The link leads to a valid copy of the settings, so following it would work and only the
         // link itself can be the reason for the refusal. The copy may bring the mode of
         // storage.json with it, so 0644 is set again for the check at the end of the test.
         fs::copy_file(d / "storage.json", v, fs::copy_options::overwrite_existing);
         fs::permissions(v, fs::perms(0644));
         fs::remove(d / "storage.json");
         fs::create_symlink(v, d / "storage.json");
     },
     "storage.json: it is a symbolic link", nullptr, nullptr, false, nullptr, nullptr},
    {"FIFO as lock file", [](auto& d, auto&) { make_fifo(d / "storage.lock"); },
     "storage.lock: it isn't a regular file", nullptr, nullptr, false, nullptr, nullptr},
    {"huge sealed file", [](auto& d, auto&) { make_huge(d / "radios" / "00000002.vault"); },
     nullptr, "radios/00000002.vault", "is too large", true, "00000002.vault: it is too large",
     nullptr},
    {"FIFO as sealed file", [](auto& d, auto&) { make_fifo(d / "radios" / "00000002.vault"); },
     nullptr, "radios/00000002.vault", "it isn't a regular file", true,
     "00000002.vault: it isn't a regular file", nullptr},
    {"folder as sealed file",
     [](auto& d, auto&) { fs::create_directory(d / "radios" / "00000002.vault"); }, nullptr,
     "radios/00000002.vault", "it is a folder", false, nullptr, nullptr},
    {"link as sealed file",
     [](auto& d, auto& v) { fs::create_symlink(v, d / "radios" / "00000002.vault"); }, nullptr,
     "radios/00000002.vault", "it is a symbolic link", true,
     "00000002.vault: it is a symbolic link", nullptr},
    {"links at the temporary paths",
     [](auto& d, auto& v) {
         // A write that opened one of these names and followed the link would end up in the
         // victim, whose text and mode the test compares afterwards.
         for (const char* name : {"scripts.tmp", "storage.json.tmp", "radios/00000001.tmp"})
             fs::create_symlink(v, d / name);
     },
     nullptr, nullptr, nullptr, false, nullptr, nullptr},
    {"loose folder mode", [](auto& d, auto&) { fs::permissions(d, fs::perms(0755)); }, nullptr,
     nullptr, nullptr, false, nullptr, nullptr},
};

class HostileFolder : public ::testing::Test {
  protected:
    testing::TempFolder dir;
    fs::path folder = dir.path() / "history";
    fs::path victim = dir.path() / "victim";
    std::shared_ptr<platform::FakeCredentialStore> keyring =
        std::make_shared<platform::FakeCredentialStore>();

    Result<std::shared_ptr<Storage>> open() { return storage_open(folder, keyring, kService); }
    void exercise(const Hostile& c, std::shared_ptr<Storage> storage);

    // What the vault logs, for the reports of set-aside files.
    struct Capture : log::Sink {
        std::string& out;
        explicit Capture(std::string& o) : out(o) {}
        void write(std::string_view, log::Level, std::string_view message) override {
            out.append(message).append("\n");
        }
    };
    // Declared before capture because the sink keeps a reference to it; members are destroyed in
    // reverse order, so the string outlives the guard. It isn't emptied between rows, but each row
    // that looks for a report looks for a different path.
    std::string logged;
    log::TestSinkGuard capture =
        log::set_sink_for_tests(std::make_shared<Capture>(logged), log::parse_filter("warn"));

    // A keyring-mode storage with the sealed files of kFiles, closed again.
    void make_storage() {
        auto storage = open();
        ASSERT_TRUE(storage) << storage.message();
        write_files(**storage, folder);
    }
    void expect_files(Storage& storage) { testing::expect_files(storage, folder); }
};

// What an opened storage makes of the entry: reads, a re-key and writes.
void HostileFolder::exercise(const Hostile& c, std::shared_ptr<Storage> storage) {
    // Checked for each row that opens, but the row that loosens the mode to 0755 is the one that
    // shows the opening tightens it.
    EXPECT_EQ(mode_of(folder), 0700u);
    expect_files(*storage);
    if (c.set_aside) {
        // symlink_status looks at the entry itself. If links were followed, the check would
        // describe the victim instead of the link that had to be moved.
        EXPECT_EQ(fs::symlink_status(folder / c.set_aside).type(), fs::file_type::not_found);
        fs::path aside = folder / c.set_aside;
        aside += ".aside";
        EXPECT_NE(fs::symlink_status(aside).type(), fs::file_type::not_found);
        EXPECT_NE(logged.find("set aside the staged file " + (folder / c.set_aside).string()),
                  std::string::npos)
            << logged;
    }
    if (c.probe) {
        auto probe = read_sealed_file(*storage, folder / c.probe);
        ASSERT_FALSE(probe);
        EXPECT_NE(probe.message().find(c.probe_error), std::string::npos) << probe.message();
    }
    const Key32 old_key = *storage->copy_key();
    auto rekeyed = storage_rekey(*storage, std::nullopt);
    if (c.rekey_error) {
        ASSERT_FALSE(rekeyed);
        EXPECT_NE(rekeyed.message().find(c.rekey_error), std::string::npos) << rekeyed.message();
        EXPECT_EQ(storage->copy_key()->bytes, old_key.bytes);
    } else {
        EXPECT_TRUE(rekeyed) << rekeyed.message();
    }
    // Runs after the re-key, so the entry is still in place when that is tested. In the link row
    // the write must replace the link, not write through it: the read back gives "replaced" and
    // the victim keeps its text.
    if (c.probe_replaced) {
        ASSERT_TRUE(write_sealed_file(*storage, folder / c.probe, bytes_of("replaced")));
        auto read = read_sealed_file(*storage, folder / c.probe);
        ASSERT_TRUE(read && read->has_value()) << read.message();
        EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "replaced");
    }
    ASSERT_TRUE(write_sealed_file(*storage, folder / "scripts.vault", bytes_of("scripts")));
    expect_files(*storage);
}

TEST_F(HostileFolder, EachEntryGivesAClearErrorOrIsSkipped) {
    for (const Hostile& c : kHostile) {
        SCOPED_TRACE(c.name);
        // Every row gets its own folder, victim and keyring, so nothing from one entry reaches the
        // next. The victim lies beside the storage folder, not in it.
        testing::TempFolder other;
        folder = other.path() / "history";
        victim = other.path() / "victim";
        std::ofstream(victim) << "victim";
        fs::permissions(victim, fs::perms(0644));
        keyring = std::make_shared<platform::FakeCredentialStore>();
        make_storage();
        c.arrange(folder, victim);
        // Read after arrange, because the row with linked settings gives the victim new text.
        const std::string victim_before = read_text(victim);

        auto opened = open();
        if (c.open_error) {
            ASSERT_FALSE(opened);
            EXPECT_NE(opened.message().find(c.open_error), std::string::npos) << opened.message();
        } else {
            ASSERT_TRUE(opened) << opened.message();
            // The move hands over the only reference, so the storage is released when exercise
            // returns and the second opening has to work from what was left on disk and in the
            // keyring.
            exercise(c, std::move(*opened));
            auto again = open();
            ASSERT_TRUE(again) << again.message();
            expect_files(**again);
        }
        // Checked for both outcomes: a refused opening must not touch the target of a link either,
        // and a mode change through a link would show as something other than 0644.
        EXPECT_EQ(read_text(victim), victim_before);
        EXPECT_EQ(mode_of(victim), 0644u);
    }
}

// Only a privileged process may give a folder away, so other users skip this. The mode is loosened
// to 0755 first: finding it unchanged at the end shows that a refused folder doesn't get the
// tightening that an own folder gets.
TEST_F(HostileFolder, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    make_storage();
    fs::permissions(folder, fs::perms(0755));
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto storage = open();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.message(), "The folder " + folder.string() +
                                     " belongs to another user, so Vantrel won't keep its data "
                                     "there");
    EXPECT_EQ(mode_of(folder), 0755u);
}

}  // namespace
}  // namespace vantrel::vault
