#include "vault/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "platform/fake/fake_credential_store.h"
#include "support/sanitizers.h"
#include "temp_folder.h"
#include "vault/sealed.h"
#include "vault/settings.h"
#include "vault_files.h"

namespace vantrel::vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(ReadWholeFile, LinksAreRefusedUnlessFollowed) {
    testing::TempFolder dir;
    std::ofstream(dir.path() / "real") << "text";
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    auto refused = read_whole_file(dir.path() / "link", 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "Couldn't read " + (dir.path() / "link").string() + ": it is a symbolic link");
    auto followed = read_whole_file(dir.path() / "link", 100, Links::follow);
    ASSERT_TRUE(followed && followed->has_value()) << followed.message();
    EXPECT_EQ(**followed, bytes_of("text"));
    auto bounded = read_whole_file(dir.path() / "real", 3);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.message(), "Couldn't read " + (dir.path() / "real").string() +
                                     ": it is too large (more than 3 bytes)");
}

// A file within the sealed-file limit but beyond the memory the process may have: the
// allocation fails, and that is an error, not the end of the program.
TEST(ReadWholeFile, MemoryShortageIsAnError) {
    if (runs_sanitized()) GTEST_SKIP() << "the sanitizer's allocator ends the program instead";
    testing::TempFolder dir;
    const fs::path path = dir.path() / "x.rekey";
    std::ofstream(path).close();
    fs::resize_file(path, std::uintmax_t{8} << 30);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    auto read = read_whole_file(path, kSealedFileLimit);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.message(), "Couldn't read " + path.string() +
                                  ": there isn't enough memory for its 8589934592 bytes");
}

TEST(WriteFlushedFile, ReplacesWhatIsAtThePathWithoutWritingThroughIt) {
    testing::TempFolder dir;
    const fs::path victim = dir.path() / "victim";
    const fs::path path = dir.path() / "x.rekey";
    std::ofstream(victim) << "victim";
    fs::permissions(victim, fs::perms(0644));
    const std::function<void()> entries[] = {
        [&] { fs::create_symlink(victim, path); },
        [&] { fs::create_hard_link(victim, path); },
        [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
        [&] { std::ofstream(path) << "stale"; },
    };
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        SCOPED_TRACE(i);
        fs::remove(path);
        entries[i]();
        ASSERT_TRUE(write_flushed_file(path, bytes_of("new")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(read_text(path), "new");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(read_text(victim), "victim");
        EXPECT_EQ(mode_of(victim), 0644u);
    }
    fs::remove(path);
    fs::create_directory(path);
    auto refused = write_flushed_file(path, bytes_of("new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), "Couldn't write " + path.string() + ": it is a folder");
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A kept file is renamed over whatever stands at its path; a person's file must be a regular
// one (a link is followed to it). Every error names the target.
TEST(ReplaceFile, WhatStandsAtThePathDecidesAndErrorsNameTheTarget) {
    testing::TempFolder dir;
    const fs::path real = dir.path() / "real";
    const fs::path path = dir.path() / "x";
    const auto replace = [&](const fs::path& target, Links links) {
        return replace_file(target, with_extension(target, "tmp"), bytes_of("new"), links);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        Links links;
        const char* error;  // after the target's path; null: replaced
    };
    const Case cases[] = {
        {"plain file", [&] { write_text(path, "old"); }, Links::refuse, nullptr},
        {"new file", [] {}, Links::refuse, nullptr},
        {"link over a kept file", [&] { fs::create_symlink(real, path); }, Links::refuse, nullptr},
        {"FIFO over a kept file", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         Links::refuse, nullptr},
        {"folder over a kept file", [&] { fs::create_directory(path); }, Links::refuse,
         ": it is a folder"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, Links::follow,
         ": it isn't a regular file"},
        {"folder", [&] { fs::create_directory(path); }, Links::follow, ": it is a folder"},
        {"hard link", [&] { fs::create_hard_link(real, path); }, Links::follow,
         ": it has other names (hard links) that a replacement would part from it"},
        {"link to a FIFO",
         [&] {
             fs::remove(real);
             ASSERT_EQ(::mkfifo(real.c_str(), 0600), 0);
             fs::create_symlink(real, path);
         },
         Links::follow, ": it isn't a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        fs::remove(real);
        write_text(real, "real");
        c.make();
        const auto before = names_in(dir.path());
        auto replaced = replace(path, c.links);
        if (!c.error) {
            ASSERT_TRUE(replaced) << replaced.message();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            EXPECT_EQ(read_text(path), "new");
            EXPECT_EQ(read_text(real), "real");  // never written through
            continue;
        }
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.message(), "Couldn't replace " + path.string() + c.error);
        EXPECT_EQ(names_in(dir.path()), before);  // nothing replaced, no temporary left
    }

    // A followed link keeps being a link; the file it names (relative, through a second link)
    // gets the new bytes.
    fs::remove_all(path);
    fs::remove(real);
    write_text(real, "real");
    fs::create_symlink("real", dir.path() / "hop");
    fs::create_symlink("hop", path);
    ASSERT_TRUE(replace(path, Links::follow));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hop", "real", "x"}));

    // A name as long as a name may be still has room for its temporary.
    const fs::path longest = dir.path() / std::string(250, 'n');
    ASSERT_TRUE(replace(longest, Links::refuse));
    EXPECT_EQ(read_text(longest), "new");

    const fs::path missing = dir.path() / "no" / "x.yaml";
    auto lost = replace(missing, Links::follow);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.message(), "Couldn't write " + missing.string() + ": its folder doesn't exist");

    const fs::path nul = dir.path() / std::string("nul.txt\0.png", 12);
    auto cut = replace(nul, Links::follow);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.message(), "Couldn't replace " + (dir.path() / "nul.txt").string() +
                                 "\\0.png: a file name can't hold a NUL character");
    EXPECT_FALSE(fs::exists(dir.path() / "nul.txt"));
    auto read = read_whole_file(nul, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.message(), "Couldn't read " + (dir.path() / "nul.txt").string() +
                                  "\\0.png: a file name can't hold a NUL character");
}

// A person's file replaced through a link keeps its mode, as does one replaced in place; a new
// one is private, and a program's file is 0600 whatever stood there.
TEST(ReplaceFile, APersonsFileKeepsItsMode) {
    testing::TempFolder dir;
    const fs::path real = dir.path() / "real.yaml";
    const fs::path link = dir.path() / "link.yaml";
    write_text(real, "old");
    fs::permissions(real, fs::perms(0644));
    fs::create_symlink(real, link);
    const auto saved = [](const fs::path& target, Links links) {
        return replace_file(target, with_extension(target, "tmp"), bytes_of("new"), links);
    };
    ASSERT_TRUE(saved(link, Links::follow));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(mode_of(real), 0644u);
    fs::permissions(real, fs::perms(0664));
    ASSERT_TRUE(save_users_file(link, bytes_of("again")));
    EXPECT_EQ(mode_of(real), 0664u);
    fs::permissions(real, fs::perms(0640));
    ASSERT_TRUE(saved(real, Links::follow));
    EXPECT_EQ(mode_of(real), 0640u);
    ASSERT_TRUE(saved(dir.path() / "new.yaml", Links::follow));
    EXPECT_EQ(mode_of(dir.path() / "new.yaml"), 0600u);
    ASSERT_TRUE(saved(real, Links::refuse));
    EXPECT_EQ(mode_of(real), 0600u);
}

// A rename that fails takes its temporary with it. An empty name is one such: the temporary
// goes to the working folder, and nothing can be renamed to the empty name.
TEST(ReplaceFile, AFailedRenameLeavesNoTemporary) {
    testing::TempFolder dir;
    const fs::path back = fs::current_path();
    fs::current_path(dir.path());
    auto replaced = replace_file("", "tmp", bytes_of("new"), Links::follow);
    auto saved = save_users_file("", bytes_of("new"));
    fs::current_path(back);
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(saved);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// A file written as it is made: its pieces land in order; a failure at any piece (the maker's
// own, or the disk's) leaves the file as it was and no temporary behind.
TEST(SaveUsersFile, WrittenInPiecesOrNotAtAll) {
    testing::TempFolder dir;
    const fs::path path = dir.path() / "export.gpx";
    write_text(path, "before");
    const std::string pieces[] = {"<gpx>", std::string(100'000, 'x'), "</gpx>"};
    for (int failing = 0; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        int made = 0;
        auto saved = save_users_file(path, [&](const FileSink& sink) -> Status {
            for (const auto& piece : pieces) {
                if (made++ == failing) return fail("the survey was deleted meanwhile");
                VANTREL_TRY(sink(
                    std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
            }
            return {};
        });
        if (failing < 3) {
            EXPECT_EQ(saved.message(), "the survey was deleted meanwhile");
            EXPECT_EQ(read_text(path), "before");
        } else {
            ASSERT_TRUE(saved) << saved.message();
            EXPECT_EQ(read_text(path), pieces[0] + pieces[1] + pieces[2]);
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export.gpx"});
    }
}

TEST(PrivateFolders, CreatesPrivateTightensTheFolderAndLeavesParents) {
    testing::TempFolder dir;
    const fs::path fresh = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_folders(fresh));
    for (const fs::path& p : {fresh, fresh.parent_path(), fresh.parent_path().parent_path()})
        EXPECT_EQ(mode_of(p), 0700u) << p;

    const fs::path loose = dir.path() / "loose" / "history";
    fs::create_directories(loose);
    fs::permissions(loose.parent_path(), fs::perms(0755));
    fs::permissions(loose, fs::perms(0755));
    ASSERT_TRUE(create_private_folders(loose));
    EXPECT_EQ(mode_of(loose), 0700u);
    EXPECT_EQ(mode_of(loose.parent_path()), 0755u);

    std::ofstream(dir.path() / "file") << "x";
    auto in_the_way = create_private_folders(dir.path() / "file");
    ASSERT_FALSE(in_the_way);
    EXPECT_EQ(in_the_way.message(), "Couldn't create the folder " + (dir.path() / "file").string() +
                                        ": something that isn't a folder is in the way");
}

// A storage can be let go while the process ends: by a task on a runtime thread, after main
// returned and the program's statics are being destroyed.
std::shared_ptr<FolderLock>* g_lock_at_exit = nullptr;

TEST(StorageLock, ALockLetGoWhileTheProcessEndsIsReleasedCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing built before
    testing::TempFolder dir;
    EXPECT_EXIT(
        {
            // Registered before the lock exists, so it runs after the lock's statics are gone.
            std::atexit([] { delete g_lock_at_exit; });
            auto lock = lock_folder(dir.path());
            if (!lock) std::_Exit(3);
            g_lock_at_exit = new std::shared_ptr<FolderLock>(std::move(*lock));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The program and the development tool, or two program instances, on one folder.
TEST(StorageLock, AnotherProcessIsRefusedUntilItLetsGo) {
    testing::TempFolder dir;
    const fs::path folder = dir.path() / "history";
    auto keyring = std::make_shared<platform::FakeCredentialStore>();
    ASSERT_TRUE(storage_open(folder, keyring, kService));  // made, and let go
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the ends it uses: should the parent stop early, the child reads end-of-file and
        // exits. It shares the fake keyring's contents as they were at the fork.
        ::close(ready[0]);
        ::close(release[1]);
        auto storage = storage_open(folder, keyring, kService);
        const char held = storage ? 'y' : 'n';
        char go = 0;
        if (::write(ready[1], &held, 1) != 1 || ::read(release[0], &go, 1) != 1) ::_exit(2);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    auto refused = storage_open(folder, keyring, kService);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), "The storage in " + folder.string() +
                                     " is in use by another Vantrel program; close that program "
                                     "and try again");

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(release[1]);

    auto first = storage_open(folder, keyring, kService);
    ASSERT_TRUE(first) << first.message();
    // Within one process the storages of a folder share the lock.
    auto second = storage_open(folder, keyring, kService);
    EXPECT_TRUE(second) << second.message();
}

}  // namespace
}  // namespace vantrel::vault
