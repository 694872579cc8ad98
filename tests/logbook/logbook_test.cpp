// The logbook over a real sealed storage: the file form, rotation, listing and pruning, a
// failed write that keeps its lines (a file-size limit in a child process), and a child killed
// between writes.
#include "logbook/logbook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.h"

#include "support/bytes.h"
#include "support/undeletable.h"
#include "vault/sealed.h"
#include "vault/settings.h"
#include "vault/storage.h"
#include "vault/temp_folder.h"

namespace vantrel::logbook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unix time in milliseconds. It is also the name of the first log file, and the expected JSON
// below spells it out as a literal, so the two must change together.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Member order matters: the storage needs the folder and key, and the logbook needs the clock.
// Destruction runs in reverse, so the logbook goes first, while the storage it writes its last
// lines to is still there.
struct LogbookTest : ::testing::Test {
    vault::testing::TempFolder folder;
    std::array<std::uint8_t, 32> key = [] {
        std::array<std::uint8_t, 32> k{};
        k.fill(9);
        return k;
    }();
    std::shared_ptr<vault::Storage> storage = vault::storage_for_tests(folder.path(), key);
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(kStart);
    // What the storage source answers; empty: the storage.
    std::optional<std::string> storage_error;
    std::shared_ptr<Logbook> logbook = make_logbook();

    // Runs after the member initialisers, so the logbook already exists when keeping logs is
    // switched on. EXPECT is used because ASSERT returns from the function, which a constructor
    // can't do.
    LogbookTest() { EXPECT_TRUE(vault::storage_set_keep_logs(*storage, true).ok()); }

    // Also called again by tests to stand for a restart: a new logbook with no memory of the old
    // one, over the same storage and clock. The source captures the fixture itself, so no logbook
    // may outlive it.
    std::shared_ptr<Logbook> make_logbook() {
        return std::make_shared<Logbook>(
            [this]() -> Result<std::shared_ptr<vault::Storage>> {
                // Looked up at each call, so a test can make the storage go away and come back
                // under a living logbook.
                if (storage_error) return fail(*storage_error);
                return storage;
            },
            clock);
    }
    fs::path file(std::int64_t id) const {
        return folder.path() / "logs" / (std::to_string(id) + ".vault");
    }
    // Reads the file past the logbook, so unlike texts() it doesn't cause a flush. A failed read
    // and an absent result both give "(none)".
    std::string plaintext(std::int64_t id) {
        auto plain = vault::read_sealed_file(*storage, file(id));
        if (!plain || !*plain) return "(none)";
        return std::string((*plain)->begin(), (*plain)->end());
    }
    // Keeps the order the logbook lists in, so comparing the result also checks newest first.
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        const auto chunks = logbook_list_files(*logbook).value();
        for (const auto& c : chunks) out.push_back(c.id);
        return out;
    }
    // Goes through logbook_read, which flushes first: calling this writes any buffered lines as a
    // side effect.
    std::vector<std::string> texts(std::int64_t id) {
        std::vector<std::string> out;
        const auto lines = logbook_read(*logbook, id).value();
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }
};

TEST_F(LogbookTest, WritesJsonLinesUnderTheStartAndReadsThemBack) {
    logbook_append(*logbook, "radio", "a\nb");
    clock->advance(1500ms);
    logbook_append(*logbook, "page", "tab\t\x01 \"q\" \\ é");
    ASSERT_TRUE(logbook_flush(*logbook).ok());
    // Compares the exact file form: keys in the order t, source, text, and one record per line.
    // The newline inside "a\nb" is escaped, so it can't split a record; é stays as it is. The
    // second t is the start plus 1500, still in the file named by the start.
    EXPECT_EQ(
        plaintext(kStart),
        "{\"t\":1700000000000,\"source\":\"radio\",\"text\":\"a\\nb\"}\n"
        "{\"t\":1700000001500,\"source\":\"page\",\"text\":\"tab\\t\\u0001 \\\"q\\\" \\\\ é\"}\n");
    const auto lines = logbook_read(*logbook, kStart).value();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Line{kStart, "radio", "a\nb"}));
    EXPECT_EQ(lines[1].text, "tab\t\x01 \"q\" \\ é");
    // Reading flushes first, so a line just added is there.
    logbook_append(*logbook, "radio", "c");
    EXPECT_EQ(texts(kStart), (std::vector<std::string>{"a\nb", "tab\t\x01 \"q\" \\ é", "c"}));
    // An id with no file reads as no lines, not as an error.
    EXPECT_EQ(logbook_read(*logbook, 42).value().size(), 0u);
}

TEST_F(LogbookTest, KeepsNothingWhileOffOrLocked) {
    ASSERT_TRUE(logbook_set_enabled(*logbook, false).ok());
    logbook_append(*logbook, "radio", "off");
    // Switched on again before the flush: had the line been buffered while off, it would be
    // written now. It has to be dropped when appended.
    ASSERT_TRUE(logbook_set_enabled(*logbook, true).ok());
    ASSERT_TRUE(logbook_flush(*logbook).ok());
    EXPECT_TRUE(ids().empty());
    logbook_append(*logbook, "radio", "on");
    ASSERT_TRUE(logbook_flush(*logbook).ok());
    storage->clear_key();
    logbook_append(*logbook, "radio", "locked");
    EXPECT_EQ(logbook_read(*logbook, kStart).message(), "Storage is locked");
    storage->load_key(key);
    // texts() flushes with the key loaded again, so a line kept from the locked time would show up
    // here.
    EXPECT_EQ(texts(kStart), (std::vector<std::string>{"on"}));

    storage_error = "Storage isn't available";
    const LogbookStatus status = logbook_status_snapshot(*logbook);
    // The stored setting is still on; with no storage to ask, the status reports off along with
    // the error.
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(logbook_status_json(status).text,
              R"({"enabled":false,"chunks":[],"error":"Storage isn't available"})");
}

TEST_F(LogbookTest, RotatesOnlyPastTheSpanAndOnlyWithSomethingNew) {
    // The two sides of the limit: a file exactly 600'000 ms old goes on being used, one a
    // millisecond older is closed.
    for (const std::int64_t span : {600'000, 600'001}) {
        SCOPED_TRACE(span);
        logbook_delete_files(*logbook, std::nullopt).value();
        // The clock isn't reset between rounds, so the file's id is taken from it each time.
        const std::int64_t start = clock->unix_ms();
        logbook_append(*logbook, "radio", "first");
        ASSERT_TRUE(logbook_flush(*logbook).ok());
        clock->advance(std::chrono::milliseconds(span));
        // Nothing new: nothing written, no rotation.
        ASSERT_TRUE(logbook_flush(*logbook).ok());
        logbook_append(*logbook, "radio", "second");
        ASSERT_TRUE(logbook_flush(*logbook).ok());
        logbook_append(*logbook, "radio", "third");
        ASSERT_TRUE(logbook_flush(*logbook).ok());
        if (span == 600'000) {
            EXPECT_EQ(ids(), (std::vector<std::int64_t>{start}));
            EXPECT_EQ(texts(start), (std::vector<std::string>{"first", "second", "third"}));
        } else {
            // With 600'001, "second" still goes into the old file: the flush writes first and
            // rotates afterwards, so "third" is the first line of the new one. Had the empty flush
            // rotated, "second" would have moved too.
            EXPECT_EQ(ids(), (std::vector<std::int64_t>{start + span, start}));
            EXPECT_EQ(texts(start), (std::vector<std::string>{"first", "second"}));
            EXPECT_EQ(texts(start + span), (std::vector<std::string>{"third"}));
        }
    }
}

TEST_F(LogbookTest, DeletingTheCurrentFileStartsANewOne) {
    logbook_append(*logbook, "radio", "old");
    ASSERT_TRUE(logbook_flush(*logbook).ok());
    ASSERT_TRUE(logbook_delete_files(*logbook, kStart).ok());
    // Gives the new file an id other than the deleted one, so the check below can tell them apart.
    clock->advance(7ms);
    logbook_append(*logbook, "radio", "new");
    ASSERT_TRUE(logbook_flush(*logbook).ok());
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{kStart + 7}));
    EXPECT_EQ(texts(kStart + 7), (std::vector<std::string>{"new"}));

    // A file the logbook didn't write: deleting everything removes the whole folder, this
    // included.
    std::ofstream(folder.path() / "logs" / "notes.txt") << "x";
    ASSERT_TRUE(logbook_delete_files(*logbook, std::nullopt).ok());
    EXPECT_FALSE(fs::exists(folder.path() / "logs"));
    EXPECT_EQ(logbook_status_json(logbook_status_snapshot(*logbook)).text,
              R"({"enabled":true,"chunks":[],"error":null})");
}

// A deletion that can't remove a file says so, naming it, instead of answering done; the file
// is hidden from the list and from reading, and the next start removes it when it can.
// A wipe of logs that were never written (no logs folder yet) has nothing to do and succeeds.
TEST_F(LogbookTest, DeletingWhenNoLogWasEverWrittenSucceeds) {
    ASSERT_FALSE(fs::exists(folder.path() / "logs"));
    const auto deleted = logbook_delete_files(*logbook, std::nullopt);
    EXPECT_TRUE(deleted.ok()) << deleted.message();
}

TEST_F(LogbookTest, AFileThatCantBeRemovedIsReportedHiddenAndRemovedLater) {
    // Both ways of deleting, the wipe and the single id, must report and hide the file alike.
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "all" : "one");
        logbook_append(*logbook, "radio", "secret");
        ASSERT_TRUE(logbook_flush(*logbook).ok());
        const std::int64_t id = ids().front();
        testing::Undeletable stuck(file(id));
        if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";
        const auto deleted = logbook_delete_files(*logbook, all ? std::nullopt : std::optional(id));
        ASSERT_FALSE(deleted.ok());
        EXPECT_TRUE(deleted.message().starts_with("Couldn't remove " + file(id).string()))
            << deleted.message();
        EXPECT_NE(deleted.message().find("tried again at every start"), std::string::npos)
            << deleted.message();
        ASSERT_TRUE(fs::exists(file(id)));
        // Still on disk, as just checked, yet neither listed nor readable.
        EXPECT_EQ(ids(), std::vector<std::int64_t>{});
        EXPECT_EQ(texts(id), std::vector<std::string>{});

        // A new start: while the file still can't go it stays hidden; once it can, it goes.
        logbook = make_logbook();
        // The new logbook can only know of the hidden file from what was stored on disk. Pruning
        // is the step that tries the removal again.
        logbook_prune(*logbook);
        EXPECT_TRUE(fs::exists(file(id)));
        EXPECT_EQ(texts(id), std::vector<std::string>{});
        stuck.release();
        logbook = make_logbook();
        logbook_prune(*logbook);
        EXPECT_FALSE(fs::exists(file(id)));
        // The record of files still to be removed goes away with the last of them.
        EXPECT_FALSE(fs::exists(folder.path() / kUndeletedFile));
        // Without this the second round's file would get the same id as the one just removed.
        clock->advance(1s);
    }
}

TEST_F(LogbookTest, ListsNumberedFilesNewestFirstAndPrunesPastTheRetention) {
    const fs::path logs = folder.path() / "logs";
    fs::create_directories(logs);
    const std::int64_t now = kStart;
    const std::int64_t month = 30 * kDayMs + 600'000;
    for (const std::string& name : std::vector<std::string>{
             std::to_string(now - month) + ".vault", std::to_string(now - month - 1) + ".vault",
             "5.vault", "-3.vault", "abc.vault", "12.txt", ".vault", "1a.vault",
             "99999999999999999999.vault"})
        std::ofstream(logs / name) << "sealed";
    // Only a whole signed number that fits 64 bits, followed by .vault, counts: "1a", the empty
    // name and the twenty-digit one are left out. The order is by number, so -3 comes last.
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{now - month, now - month - 1, 5, -3}));
    // The size on disk of the text "sealed". Listing doesn't open the files, so contents that were
    // never sealed don't matter.
    EXPECT_EQ(logbook_list_files(*logbook).value().front().bytes, 6u);

    logbook_prune(*logbook);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{now - month}));
    EXPECT_TRUE(fs::exists(logs / "abc.vault"));

    {
        // The block releases the lock before logbook_prune is called.
        std::lock_guard lock(storage->settings_mutex);
        storage->meta.retention_days = 7;
    }
    const std::int64_t week = 7 * kDayMs + 600'000;
    std::ofstream(logs / (std::to_string(now - week) + ".vault")) << "x";
    std::ofstream(logs / (std::to_string(now - week - 1) + ".vault")) << "x";
    // The same logbook picks up the changed retention, so the file kept under 30 days goes now as
    // well.
    logbook_prune(*logbook);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{now - week}));
}

TEST_F(LogbookTest, ReadingSkipsLinesThatDoNotParse) {
    fs::create_directories(folder.path() / "logs");
    // Skipped: text that isn't JSON, an empty line, a missing text and a fractional t. Accepted:
    // other key orders, extra keys, outer spaces, a negative t and a last line with no newline.
    // The byte that isn't UTF-8 becomes U+FFFD.
    const std::string text =
        "{\"t\":1,\"source\":\"radio\",\"text\":\"one\"}\n"
        "not json\n"
        "\n"
        "{\"t\":2,\"source\":\"radio\"}\n"
        "{\"t\":2.5,\"source\":\"radio\",\"text\":\"float\"}\n"
        "  {\"extra\":true,\"text\":\"two\",\"source\":\"x\",\"t\":-4}  \n"
        "{\"t\":3,\"source\":\"radio\",\"text\":\"bad \xFF byte\"}";
    ASSERT_TRUE(vault::write_sealed_file(*storage, file(1), testing::bytes_of(text)).ok());
    EXPECT_EQ(texts(1), (std::vector<std::string>{"one", "two", "bad \xEF\xBF\xBD byte"}));

    // A file that can't be opened is an error, unlike a bad line inside one that can.
    std::ofstream(file(2)) << "VNV1 but damaged";
    EXPECT_EQ(logbook_read(*logbook, 2).message(),
              "Stored data couldn't be decrypted (wrong key, or the file is damaged)");
}

TEST_F(LogbookTest, TheTaskFlushesEveryPeriodAndEndsWithTheLogbook) {
    const std::string a = "{\"t\":1700000000000,\"source\":\"radio\",\"text\":\"a\"}\n";
    boost::asio::io_context io;
    auto task = runtime::spawn(io.get_executor(), logbook_task(logbook), "logbook");
    io.poll();  // the first tick, with nothing to write
    logbook_append(*logbook, "radio", "a");
    // 4999 ms and then 1 ms make the 5 s period. poll() runs only what is ready, so no real time
    // passes. The checks use plaintext(), because texts() would flush by itself.
    clock->advance(4999ms);
    io.poll();
    EXPECT_EQ(plaintext(kStart), "(none)");
    clock->advance(1ms);
    io.poll();
    EXPECT_EQ(plaintext(kStart), a);
    logbook_append(*logbook, "radio", "b");
    // The task is still waiting for its tick, so this works only if it doesn't keep the logbook
    // alive meanwhile. It finds the logbook gone at the next tick and ends.
    logbook.reset();  // the last reference writes what is left
    EXPECT_EQ(plaintext(kStart).size(), 2 * a.size());
    EXPECT_FALSE(task.finished());
    clock->advance(5s);
    io.poll();
    EXPECT_TRUE(task.finished());
}

// A failed write keeps every buffered line: the next flush writes them, also when that flush
// finds nothing newly appended, and also when the failed flush was due to rotate.
TEST_F(LogbookTest, AFailedWriteLosesNoLine) {
    // Through a storage that isn't there, then through a full disk (a file-size limit in a
    // child process, which gets EFBIG instead of the signal).
    logbook_append(*logbook, "radio", "before");
    storage_error = "Storage isn't available";
    EXPECT_EQ(logbook_flush(*logbook).message(), "Storage isn't available");
    storage_error.reset();
    ASSERT_TRUE(logbook_flush(*logbook).ok());
    EXPECT_EQ(texts(kStart), (std::vector<std::string>{"before"}));

    // The child gets a copy of the logbook but shares the folder on disk. It leaves through _exit,
    // so the fixture's destructors don't delete that folder under the parent; the exit code tells
    // which flush went wrong.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const std::string big(4000, 'x');
        clock->advance(11min);  // this flush also rotates
        logbook_append(*logbook, "radio", big);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        rlimit full = limit;
        // Only the soft limit is lowered, so the process may raise it again afterwards.
        full.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &full);
        if (logbook_flush(*logbook).ok()) ::_exit(10);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Nothing was appended since the failure, so this flush has to write the line kept from
        // it.
        if (!logbook_flush(*logbook).ok()) ::_exit(11);
        // The rotation happened after the write went through.
        logbook_append(*logbook, "radio", "next file");
        if (!logbook_flush(*logbook).ok()) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    logbook.reset();
    // The parent's logbook knew only the state before the fork; a new one reads what the child
    // left.
    logbook = make_logbook();
    EXPECT_EQ(texts(kStart), (std::vector<std::string>{"before", std::string(4000, 'x')}));
    EXPECT_EQ(texts(kStart + 11 * 60'000), (std::vector<std::string>{"next file"}));
}

// A child appends and flushes in a loop, reporting each successful flush, and is killed with
// SIGKILL: every line up to the last reported flush is in the file, which still opens.
TEST_F(LogbookTest, SurvivesAKillBetweenWrites) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const std::string filler(2000, 'y');
        // The clock stands still, so no rotation happens and every line lands in the file named
        // kStart.
        for (std::uint32_t i = 0; i < 100'000; ++i) {
            logbook_append(*logbook, "radio", std::to_string(i) + " " + filler);
            if (!logbook_flush(*logbook).ok()) ::_exit(1);
            // Reported only after the flush succeeded. A write this small to a pipe is never
            // split, so the parent can't read half a number.
            if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::uint32_t last = 0;
    std::uint32_t got = 0;
    // Also ends if the child exits early: the parent has closed its own write end, so the read
    // then returns 0.
    while (::read(report[0], &got, sizeof got) == sizeof got) {
        last = got;
        if (got >= 40) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if the child left by itself with 1 or 2, after a failed flush or report.
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(report[0], &got, sizeof got) == sizeof got) last = got;
    ::close(report[0]);

    logbook = make_logbook();
    const auto lines = logbook_read(*logbook, kStart).value();
    // Numbers start at 0, so a last report of 40 means at least 41 lines. There may be one more,
    // flushed but killed before its report.
    ASSERT_GT(lines.size(), last);
    for (std::uint32_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].text.substr(0, lines[i].text.find(' ')), std::to_string(i));
}

}  // namespace
}  // namespace vantrel::logbook
