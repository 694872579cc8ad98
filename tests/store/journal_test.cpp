// The history's journal: saves that append what changed, their replay at open, and what a cut
// write, a foreign or moved record, damage, a re-key or a wipe leave.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "store/conversations.h"
#include "store/records.h"
#include "store/store.h"
#include "store/tracks.h"
#include "store_fixture.h"
#include "vault/files.h"
#include "vault/journal.h"
#include "vault/passphrase.h"
#include "vault/sealed.h"
#include "vault/settings.h"
#include "vault/storage.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using testing::test_key;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The file system, stopped at its `cut_at`-th step as a kill -9 would stop it: a write step
// writes only `keep` bytes of what it was given, and nothing is done after it.
class CuttingFiles final : public vault::FileLayer {
  public:
    int cut_at = -1;
    std::size_t keep = 0;
    int steps = 0;
    bool cut = false;

    Status replace(const fs::path& target, std::span<const std::uint8_t> data) override {
        // Writing the temporary, then renaming it.
        const fs::path temporary = vault::with_extension(target, "tmp");
        if (stop(data, [&](auto part) { return vault::write_flushed_file(temporary, part); }))
            return fail("cut");
        VANTREL_TRY(vault::write_flushed_file(temporary, data));
        if (stop()) return fail("cut");
        return vault::rename_durably(temporary, target);
    }
    Status append(const fs::path& path, std::uint64_t keep_length,
                  std::span<const std::uint8_t> data) override {
        if (stop()) return fail("cut");  // before the tail is cut
        if (stop(data, [&](auto part) {
                return vault::system_file_layer()->append(path, keep_length, part);
            }))
            return fail("cut");
        return vault::system_file_layer()->append(path, keep_length, data);
    }
    Status remove(const fs::path& path) override {
        if (stop()) return fail("cut");
        return vault::system_file_layer()->remove(path);
    }

  private:
    // Whether this step is where the process ends; a write step leaves its first bytes.
    template <class Write>
    bool stop(std::span<const std::uint8_t> data, Write write) {
        if (cut) return true;
        if (steps++ != cut_at) return false;
        cut = true;
        (void)write(data.first(std::min(keep, data.size())));
        return true;
    }
    bool stop() {
        if (cut) return true;
        if (steps++ != cut_at) return false;
        cut = true;
        return true;
    }
};

class JournalTest : public StoreTest {
  protected:
    fs::path journal(std::uint32_t node = kNode) const { return vault::journal_path(file(node)); }

    static StoredMessage message(const std::string& text, std::uint32_t packet) {
        StoredMessage m;
        m.conv = "ch:0";
        m.packet_id = packet;
        m.from_node = 5;
        m.text = text;
        m.status = "received";
        return m;
    }

    void add(Store& store, const std::string& text, std::uint32_t packet) {
        ASSERT_TRUE(insert_message(store, message(text, packet)).ok());
    }

    // The texts of the history as it opens from the files now, or the open's error.
    std::string texts_on_disk() {
        auto reopened = store_open(storage, kNode, clock);
        if (!reopened) return "error: " + reopened.message();
        std::string out;
        auto conn = (*reopened)->lock();
        auto stmt = conn->prepare("SELECT text FROM messages ORDER BY id");
        while (stmt && stmt->step().value_or(false))
            out += stmt->column_text(0).value_or("?") + ",";
        (*reopened)->discard();  // its release must not write
        return out;
    }

    // A history with a whole image holding "a" and a journal of "b" and "c", one record each.
    std::shared_ptr<Store> with_journal() {
        auto store = open();
        add(*store, "a", 1);
        EXPECT_TRUE(store_persist(*store).ok());
        EXPECT_FALSE(fs::exists(journal()));
        add(*store, "b", 2);
        EXPECT_TRUE(store_persist(*store).ok());
        add(*store, "c", 3);
        EXPECT_TRUE(store_persist(*store).ok());
        return store;
    }

    // with_journal() with "d" added, its files from now on cut at write `step` after `keep`
    // bytes.
    std::pair<std::shared_ptr<Store>, std::shared_ptr<CuttingFiles>> cut_with_d(int step,
                                                                                std::size_t keep) {
        auto store = with_journal();
        auto cutting = std::make_shared<CuttingFiles>();
        cutting->cut_at = step;
        cutting->keep = keep;
        store->use_files(cutting);
        add(*store, "d", 4);
        return {store, cutting};
    }

    // After a killed run left `texts`: the next run appends after them, then the files are
    // gone for the next case.
    void next_run_appends(const std::string& texts) {
        auto next = open();
        add(*next, "e", 5);
        ASSERT_TRUE(store_persist(*next).ok());
        next->discard();
        next.reset();
        EXPECT_EQ(texts_on_disk(), texts + "e,");
        fs::remove_all(folder.path() / "radios");
    }

    // A record as the format before this one sealed it: its associated data without the tag
    // of the record before.
    static std::string seal_former(const vault::ImageIdentity& image, std::uint64_t seq,
                                   std::span<const std::uint8_t> payload) {
        std::string ad = "vantrel.journal.v1";
        ad.append(reinterpret_cast<const char*>(image.data()), image.size());
        for (int i = 0; i < 8; ++i) ad += static_cast<char>(seq >> (8 * i));
        const auto key = test_key(7);
        std::string body(24 + 24 + payload.size() + 16, '\0');
        std::copy(image.begin(), image.end(), body.begin());
        auto* out = reinterpret_cast<std::uint8_t*>(body.data());
        randombytes_buf(out + 24, 24);
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            out + 48, out + 48 + payload.size(), nullptr, payload.data(), payload.size(),
            reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr, out + 24,
            key.data());
        std::string frame(8, '\0');
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) {
            frame[i] = static_cast<char>(n >> (8 * i));
            frame[4 + i] = static_cast<char>(~n >> (8 * i));
        }
        return frame + body;
    }

    // The size of the journal file's header.
    std::size_t head(std::uint32_t node = kNode) {
        return read_all(journal(node)).starts_with("VNJL") ? vault::kJournalHeaderSize : 0;
    }

    // The frames of the journal file after its header, each with its length.
    std::vector<std::string> frames(std::uint32_t node = kNode) {
        const std::string bytes = read_all(journal(node));
        std::vector<std::string> out;
        std::size_t at = head(node);
        while (at + 8 <= bytes.size()) {
            std::uint32_t n = 0;
            for (int i = 0; i < 4; ++i)
                n |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
            out.push_back(bytes.substr(at, 8 + n));
            at += 8 + n;
        }
        return out;
    }
};

TEST_F(JournalTest, ASaveAppendsOnlyWhatChangedAndTheOpenReplaysIt) {
    auto store = with_journal();
    const auto image = fs::file_size(file());
    EXPECT_EQ(frames().size(), 2u);
    // A record holds the change, not the history.
    EXPECT_LT(fs::file_size(journal()), 1000u);
    EXPECT_EQ(fs::file_size(file()), image);
    EXPECT_EQ(texts_on_disk(), "a,b,c,");

    // The release writes the whole image and removes the journal.
    store.reset();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
}

TEST_F(JournalTest, AnAppendCutAtAnyStepLosesOnlyTheSaveThatWasNotDone) {
    struct Case {
        int step;
        std::size_t keep;
        const char* texts;
    };
    // Step 0 ends before the tail is cut, step 1 in the record's write; a record written whole
    // but not yet flushed may be there or not.
    for (const Case c : {Case{0, 0, "a,b,c,"}, Case{1, 0, "a,b,c,"}, Case{1, 1, "a,b,c,"},
                         Case{1, 7, "a,b,c,"}, Case{1, 8, "a,b,c,"}, Case{1, 40, "a,b,c,"},
                         Case{1, 100, "a,b,c,"}, Case{1, 100000, "a,b,c,d,"}}) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", " + std::to_string(c.keep) + " bytes");
        auto [store, cutting] = cut_with_d(c.step, c.keep);
        EXPECT_FALSE(store_persist(*store).ok());
        EXPECT_TRUE(cutting->cut);
        store->discard();  // killed: nothing more is written
        store.reset();
        EXPECT_EQ(texts_on_disk(), c.texts);
        // The next run appends after what was kept, the torn tail cut off.
        next_run_appends(c.texts);
    }
}

TEST_F(JournalTest, AWholeSaveCutAtAnyStepKeepsEverySaveThatWasDone) {
    struct Case {
        int step;
        std::size_t keep;
        const char* texts;
    };
    // Step 0 writes the new image's temporary, 1 renames it over the image, 2 removes the
    // journal.
    for (const Case c : {Case{0, 0, "a,b,c,"}, Case{0, 100, "a,b,c,"}, Case{0, 1 << 20, "a,b,c,"},
                         Case{1, 0, "a,b,c,"}, Case{2, 0, "a,b,c,d,"}}) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", " + std::to_string(c.keep) + " bytes");
        auto [store, cutting] = cut_with_d(c.step, c.keep);
        const Status saved = store_save_whole(*store);
        // Done once the image is in place; the journal left beside it is an older image's.
        EXPECT_EQ(saved.ok(), c.step == 2);
        store->discard();
        store.reset();
        EXPECT_EQ(texts_on_disk(), c.texts);
        next_run_appends(c.texts);
    }
}

TEST_F(JournalTest, ATornLastRecordIsDroppedAndEverythingBeforeItKept) {
    auto store = with_journal();
    store->discard();
    store.reset();
    const std::string whole = read_all(journal());
    const std::size_t last = head() + frames()[0].size();  // where the last record starts
    // A power cut during the last append: the file may keep the size the append gave it before
    // its data, or more (a page past it), zero-filled; or lose a page of the record and keep a
    // later one.
    for (std::size_t cut = last + 1; cut < whole.size(); ++cut) {
        for (std::size_t end : {cut, whole.size(), whole.size() + 4096}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", zeros to " + std::to_string(end));
            write_all(journal(), whole.substr(0, cut) + std::string(end - cut, '\0'));
            ASSERT_EQ(texts_on_disk(), "a,b,");
        }
        SCOPED_TRACE("the first " + std::to_string(cut - last) + " bytes of it lost");
        write_all(journal(),
                  whole.substr(0, last) + std::string(cut - last, '\0') + whole.substr(cut));
        ASSERT_EQ(texts_on_disk(), "a,b,");
    }
    // The same for the journal's first append, its header and first record.
    for (std::size_t cut = 1; cut < last; ++cut) {
        for (std::size_t end : {cut, last, last + 4096}) {
            SCOPED_TRACE("first append cut at " + std::to_string(cut) + ", zeros to " +
                         std::to_string(end));
            write_all(journal(), whole.substr(0, cut) + std::string(end - cut, '\0'));
            ASSERT_EQ(texts_on_disk(), "a,");
        }
    }
    write_all(journal(), whole + std::string(4096, '\0'));
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
    // The next run cuts the torn tail off and appends after what opened.
    std::string torn = whole;
    std::fill_n(torn.begin() + static_cast<std::ptrdiff_t>(last), 8, '\0');
    write_all(journal(), torn + std::string(4096, '\0'));
    next_run_appends("a,b,");
}

TEST_F(JournalTest, RecordsOfAnotherImageOrPlaceAreRefused) {
    auto store = with_journal();
    store->discard();
    store.reset();
    const auto ours = frames();
    ASSERT_EQ(ours.size(), 2u);
    const std::string h = read_all(journal()).substr(0, head());
    // Another history with its own journal, under the same key.
    {
        auto other = open(2);
        add(*other, "x", 1);
        ASSERT_TRUE(store_persist(*other).ok());
        add(*other, "y", 2);
        ASSERT_TRUE(store_persist(*other).ok());
        add(*other, "z", 3);
        ASSERT_TRUE(store_persist(*other).ok());
        other->discard();
    }
    const std::string theirs_file = read_all(journal(2));
    const std::string first_theirs = frames(2)[0];
    const std::string damaged =
        "Its journal 0000abcd.journal is damaged or holds a record that doesn't belong to it, so "
        "nothing was changed";
    // A record of this image and place sealed under another key (one whose end isn't zero, as
    // a cut write's would be).
    vault::ImageIdentity identity{};
    const std::string image_bytes = read_all(file());
    std::copy_n(image_bytes.begin() + 4, identity.size(), identity.begin());
    const auto other_key = test_key(8);
    const auto foreign = [&](std::uint64_t seq) {
        const std::string payload = "\x01\x05nodes";
        std::string out;
        while (out.empty() || out.back() == '\0') {
            auto sealed = vault::seal_journal_record(
                other_key, identity, seq, vault::RecordTag{},
                std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
            EXPECT_TRUE(sealed.ok());
            if (!sealed) break;
            out.assign(sealed->begin(), sealed->end());
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string journal;
        std::string texts;  // or the open's error
    };
    const Case cases[] = {
        // A whole journal of another image is not this one's: none of it is taken.
        {"another image's journal", theirs_file, "a,"},
        {"another image's record first", h + first_theirs + ours[1], damaged},
        {"another image's record between", h + ours[0] + first_theirs + ours[1], damaged},
        {"reordered", h + ours[1] + ours[0], damaged},
        {"replayed in the middle", h + ours[0] + ours[0] + ours[1], damaged},
        // A whole record of this image that doesn't open is no torn write, last or not.
        {"replayed at the end", h + ours[0] + ours[1] + ours[1], damaged},
        {"another key's record alone", h + foreign(1), damaged},
        {"another key's record last", h + ours[0] + ours[1] + foreign(3), damaged},
        // Another image's record as the last can't be told from a torn write: dropped.
        {"another image's record last", h + ours[0] + ours[1] + first_theirs, "a,b,c,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(journal(), c.journal);
        const std::string image = read_all(file());
        std::string got = texts_on_disk();
        if (got.starts_with("error: ")) got = got.substr(7);
        EXPECT_EQ(got, c.texts);
        // Both files are left as they were.
        EXPECT_EQ(read_all(journal()), c.journal);
        EXPECT_EQ(read_all(file()), image);
    }
}

// Two copies of one history (the same image, place and key) went on apart: a record of one
// doesn't follow the other's, so their mix is refused rather than replayed.
TEST_F(JournalTest, ARecordOfAnotherCopyOfTheHistoryIsRefused) {
    {
        auto store = open();
        add(*store, "a", 1);
        ASSERT_TRUE(store_persist(*store).ok());  // the image
        add(*store, "b", 2);
        ASSERT_TRUE(store_persist(*store).ok());
        store->discard();
    }
    const std::string journal_then = read_all(journal());
    const auto copy = [&](const std::string& second, const std::string& third) {
        write_all(journal(), journal_then);
        auto store = open();
        add(*store, second, 3);
        EXPECT_TRUE(store_persist(*store).ok());
        add(*store, third, 4);
        EXPECT_TRUE(store_persist(*store).ok());
        store->discard();
        store.reset();
        return frames();
    };
    const auto one = copy("c", "d");
    const auto other = copy("x", "y");
    ASSERT_EQ(one.size(), 3u);
    const std::string header = read_all(journal()).substr(0, vault::kJournalHeaderSize);
    write_all(journal(), header + one[0] + one[1] + other[2]);
    EXPECT_TRUE(texts_on_disk().starts_with("error: Its journal 0000abcd.journal is damaged"))
        << texts_on_disk();
    write_all(journal(), header + one[0] + one[1] + one[2]);
    EXPECT_EQ(texts_on_disk(), "a,b,c,d,");
}

// A journal of the format before (no record bound to the one before it) still opens, and the
// next save writes the image whole instead of appending to it.
TEST_F(JournalTest, AJournalOfTheFormerFormatOpensAndIsWrittenAgainWhole) {
    {
        auto store = with_journal();
        store->discard();
    }
    vault::ImageIdentity image{};
    const std::string image_bytes = read_all(file());
    std::copy_n(image_bytes.begin() + 4, image.size(), image.begin());
    // The same two saves as format 1 writes them.
    std::string former = std::string("VNJL\x01\0\0\0", 8);
    {
        auto contents = vault::read_journal(*storage, journal(), image);
        ASSERT_TRUE(contents.ok()) << contents.message();
        ASSERT_EQ(contents->payloads.size(), 2u);
        for (std::uint64_t seq = 1; seq <= 2; ++seq)
            former += seal_former(image, seq, contents->payloads[seq - 1]);
    }
    write_all(journal(), former);
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
    auto store = open();
    add(*store, "d", 4);
    ASSERT_TRUE(store_persist(*store).ok());
    EXPECT_FALSE(fs::exists(journal()));  // the image took it all
    store->discard();
    EXPECT_EQ(texts_on_disk(), "a,b,c,d,");
}

TEST_F(JournalTest, ADamagedMiddleRefusesTheOpenAndLeavesBothFiles) {
    auto store = with_journal();
    add(*store, "d", 4);
    ASSERT_TRUE(store_persist(*store).ok());
    store->discard();
    store.reset();
    const std::string whole = read_all(journal());
    const std::string image = read_all(file());
    const std::size_t first = head() + frames()[0].size();
    // A byte of the second record's identity, nonce, ciphertext and tag; and its length.
    for (std::size_t at : {first + 10, first + 40, first + 70, first + frames()[1].size() - 1,
                           first + 1, std::size_t{60}}) {
        SCOPED_TRACE(at);
        std::string bad = whole;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        write_all(journal(), bad);
        const std::string got = texts_on_disk();
        EXPECT_TRUE(got.starts_with("error: Its journal 0000abcd.journal is damaged")) << got;
        EXPECT_EQ(read_all(journal()), bad);
        EXPECT_EQ(read_all(file()), image);
    }
    // The header's version zeroed (a sector of zeros over the file's start) with whole records
    // after it, or its first bytes zeroed too.
    for (const std::size_t zeros : {std::size_t{4}, std::size_t{8}, std::size_t{20}}) {
        SCOPED_TRACE("zeros from 4 to " + std::to_string(4 + zeros));
        std::string bad = whole;
        std::fill_n(bad.begin() + 4, zeros, '\0');
        write_all(journal(), bad);
        const std::string got = texts_on_disk();
        EXPECT_TRUE(got.starts_with("error: Its journal 0000abcd.journal is damaged")) << got;
        EXPECT_EQ(read_all(journal()), bad);
        EXPECT_EQ(read_all(file()), image);
    }
}

// A journal of a later format is refused with its name shown as every sentence shows a path.
TEST_F(JournalTest, ALaterFormatIsRefusedNamingTheFileOnOneLine) {
    std::string bytes = "VNJL";
    bytes += std::string("\x63\0\0\0", 4);  // format 99
    const auto key = test_key(7);
    auto opened =
        vault::open_journal(key, vault::ImageIdentity{},
                            vault::JournalBytes(std::span(
                                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                            folder.path() / "radios" / "a\nb.journal");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.message(),
              "Its journal a\\nb.journal was written by a newer Vantrel (format 99), so nothing "
              "was changed");
}

TEST_F(JournalTest, AReKeySealsTheJournalAgainAndTheNextSaveStartsItUnderTheNewKey) {
    auto store = with_journal();
    // A closed history's journal (left by a crash) goes through the re-key too.
    {
        auto other = open(2);
        add(*other, "x", 1);
        ASSERT_TRUE(store_persist(*other).ok());
        add(*other, "y", 2);
        ASSERT_TRUE(store_persist(*other).ok());
        other->discard();
    }
    const std::string before = read_all(journal());
    const vault::Key32 old_key = *storage->copy_key();
    ASSERT_TRUE(vault::storage_rekey(*storage, std::nullopt).ok());
    EXPECT_NE(read_all(journal()), before);
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
    {
        auto other = store_open(storage, 2, clock);
        ASSERT_TRUE(other.ok()) << other.message();
        EXPECT_EQ(count(**other, "SELECT COUNT(*) FROM messages"), 2);
        (*other)->discard();
    }
    // Nothing on disk opens under the old key any more.
    auto old_storage = vault::storage_for_tests(folder.path(), old_key.span());
    EXPECT_FALSE(vault::read_sealed_file(*old_storage, file()).ok());
    vault::ImageIdentity image{};
    const std::string image_bytes = read_all(file());
    std::copy_n(image_bytes.begin() + 4, image.size(), image.begin());
    EXPECT_TRUE(vault::read_journal(*storage, journal(), image).ok());
    EXPECT_FALSE(vault::read_journal(*old_storage, journal(), image).ok());

    // The open store's next save is a whole image under the new key, its journal gone.
    add(*store, "d", 4);
    ASSERT_TRUE(store_persist(*store).ok());
    EXPECT_FALSE(fs::exists(journal()));
    add(*store, "e", 5);
    ASSERT_TRUE(store_persist(*store).ok());
    EXPECT_TRUE(fs::exists(journal()));
    store->discard();
    EXPECT_EQ(texts_on_disk(), "a,b,c,d,e,");
}

TEST_F(JournalTest, AReKeyStoppedAtAnyStepKeepsTheJournalWithItsImage) {
    for (const auto stop : {vault::RekeyStep::read_done, vault::RekeyStep::staged,
                            vault::RekeyStep::settings_written, vault::RekeyStep::key_loaded}) {
        SCOPED_TRACE(static_cast<int>(stop));
        {
            auto store = with_journal();
            store->discard();  // the program ends with the journal on disk
        }
        storage->rekey_checkpoint = [stop](vault::RekeyStep step, std::size_t) -> Status {
            if (step == stop) return fail("stopped");
            return {};
        };
        EXPECT_FALSE(vault::storage_rekey(*storage, std::nullopt).ok());
        storage->rekey_checkpoint = nullptr;
        vault::storage_rekey_recover(*storage);  // as the next start does
        EXPECT_EQ(texts_on_disk(), "a,b,c,");
        fs::remove_all(folder.path() / "radios");
    }
}

// A re-key stopped between putting a file's journal and its image in place leaves nothing an
// open takes for less than it is; the next recovery completes it.
TEST_F(JournalTest, AReKeyStoppedBetweenItsRenamesLosesNothing) {
    {
        auto store = with_journal();
        store->discard();
    }
    storage->rekey_checkpoint = [](vault::RekeyStep step, std::size_t) -> Status {
        if (step == vault::RekeyStep::journal_replaced) return fail("stopped");
        return {};
    };
    EXPECT_FALSE(vault::storage_rekey(*storage, std::nullopt).ok());
    storage->rekey_checkpoint = nullptr;
    const std::string before = texts_on_disk();
    EXPECT_TRUE(before == "a,b,c," || before.starts_with("error: ")) << before;
    vault::storage_rekey_recover(*storage);
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
}

// A compaction (here a survey's deletion) may give rows without an INTEGER PRIMARY KEY other
// row ids: what is saved after it opens as it was.
TEST_F(JournalTest, ACompactionFollowedByMoreChangesReopensExactly) {
    auto store = open();
    for (int i = 0; i < 4; ++i)
        run(*store, "INSERT INTO positions VALUES (5, ?1, 1.0, 2.0, NULL, NULL)", i);
    run(*store, "INSERT INTO surveys(kind, name, started) VALUES ('wardrive', 's', 1)");
    ASSERT_TRUE(store_persist(*store).ok());  // the whole image
    run(*store, "DELETE FROM positions WHERE time = 0");
    ASSERT_TRUE(store_persist(*store).ok());  // journaled
    ASSERT_TRUE(delete_survey(*store, 1).ok());
    run(*store, "DELETE FROM positions WHERE time = 1");
    run(*store, "INSERT INTO positions VALUES (5, 9, 1.0, 2.0, NULL, NULL)");
    ASSERT_TRUE(store_persist(*store).ok());
    const auto rows = [](Store& s) {
        auto conn = s.lock();
        auto stmt = conn->prepare("SELECT group_concat(time, ',') FROM positions ORDER BY time");
        EXPECT_TRUE(stmt && stmt->step().value_or(false));
        return stmt->column_text(0).value_or("?");
    };
    const std::string live = rows(*store);
    EXPECT_EQ(live, "2,3,9");
    store->discard();
    store.reset();
    auto reopened = open();
    EXPECT_EQ(rows(*reopened), live);
    reopened->discard();
}

// A save writes each changed row once, in its last state, where only the row id keeps the rows
// apart; what reopens is the same.
TEST_F(JournalTest, ARowChangedOftenInOneSaveIsJournaledOnce) {
    auto store = open();
    add(*store, "a", 1);
    ASSERT_TRUE(store_persist(*store).ok());  // the whole image
    const auto heard = [&](int times, std::uint32_t node) {
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(upsert_node(*store, node, json{{"snr", i}}, NodeUpdate::record).ok());
        add(*store, "m" + std::to_string(node), node);
        run(*store, "UPDATE messages SET text = text || '!' WHERE packet_id = ?1", node);
        ASSERT_TRUE(store_persist(*store).ok());
    };
    heard(1, 9);
    heard(40, 10);
    const auto sizes = frames();
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_LT(sizes[1].size(), sizes[0].size() + 16);  // its longer texts
    // Rows kept apart by another key keep every change, in order.
    run(*store, "INSERT OR REPLACE INTO reads VALUES ('ch:0', 1)");
    run(*store, "INSERT OR REPLACE INTO reads VALUES ('ch:0', 2)");
    run(*store, "DELETE FROM messages WHERE packet_id = 9");
    // Rows that the image or an earlier save holds, changed twice: their last states take the
    // rows' places.
    run(*store, "UPDATE messages SET text = 'a1' WHERE packet_id = 1");
    run(*store, "UPDATE messages SET text = 'a2' WHERE packet_id = 1");
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(upsert_node(*store, 9, json{{"snr", 100 + i}}, NodeUpdate::record).ok());
    ASSERT_TRUE(store_persist(*store).ok());

    const auto dump = [&](Store& s) {
        std::string out;
        auto conn = s.lock();
        for (const char* sql : {"SELECT group_concat(num || ':' || info, '|') FROM nodes",
                                "SELECT group_concat(id || ':' || text, '|') FROM messages",
                                "SELECT group_concat(conv || ':' || last_id, '|') FROM reads"}) {
            auto stmt = conn->prepare(sql);
            if (stmt && stmt->step().value_or(false))
                out += stmt->column_optional_text(0).value_or(std::nullopt).value_or("") + "\n";
        }
        return out;
    };
    const std::string live = dump(*store);
    EXPECT_NE(live.find("10:{\"snr\":39}"), std::string::npos) << live;
    EXPECT_NE(live.find("9:{\"snr\":101}"), std::string::npos) << live;
    EXPECT_NE(live.find(":a2"), std::string::npos) << live;
    store->discard();
    store.reset();
    auto reopened = open();
    EXPECT_EQ(dump(*reopened), live);
    reopened->discard();
}

// The history's bytes as the program opens it (vantrel-dev vault dump writes them): the image
// with its journal replayed.
TEST_F(JournalTest, TheImageOfAnOpenedHistoryHoldsItsJournal) {
    {
        auto store = with_journal();
        store->discard();
    }
    auto reopened = open();
    auto image = store_image(*reopened);
    reopened->discard();
    ASSERT_TRUE(image.ok()) << image.message();
    const fs::path copy = folder.path() / "copy.db";
    write_all(copy, std::string(image->begin(), image->end()));
    auto db = sqlite::Database::open_read_only(copy.string(), 0);
    ASSERT_TRUE(db.ok()) << db.message();
    auto stmt = db->prepare("SELECT group_concat(text, ',') FROM messages");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_text(0).value_or("?"), "a,b,c");
}

// A record that opens but whose changes don't apply refuses the history and changes no file.
TEST_F(JournalTest, ARecordThatDoesntReplayRefusesTheOpen) {
    {
        auto store = with_journal();
        store->discard();
    }
    vault::ImageIdentity image{};
    const std::string image_bytes = read_all(file());
    std::copy_n(image_bytes.begin() + 4, image.size(), image.begin());
    const auto key = test_key(7);
    for (const std::string& payload : {std::string("\x01\x05nodes"), std::string("\x01\x02no")}) {
        SCOPED_TRACE(payload);
        const std::string before = read_all(journal());
        const auto record = vault::seal_journal_record(
            key, image, 3,
            vault::tag_of(
                std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size())),
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        ASSERT_TRUE(record.ok());
        write_all(journal(), before + std::string(record->begin(), record->end()));
        const std::string journal_bytes = read_all(journal());
        const std::string got = texts_on_disk();
        EXPECT_TRUE(got.starts_with("error: Its journal 0000abcd.journal couldn't be replayed"))
            << got;
        EXPECT_EQ(read_all(journal()), journal_bytes);
        EXPECT_EQ(read_all(file()), image_bytes);
        write_all(journal(), before);
    }
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
}

TEST_F(JournalTest, AClearRemovesTheJournal) {
    auto store = with_journal();
    ASSERT_TRUE(fs::exists(journal()));
    ASSERT_TRUE(store_clear_data(*store, {.chat = true}).ok());
    EXPECT_FALSE(fs::exists(journal()));
    store->discard();
    EXPECT_EQ(texts_on_disk(), "");
}

TEST_F(JournalTest, AnImageWithoutAJournalOpensAsBeforeAndStartsOne) {
    { auto store = with_journal(); }
    ASSERT_FALSE(fs::exists(journal()));
    EXPECT_EQ(texts_on_disk(), "a,b,c,");
    auto store = open();
    add(*store, "d", 4);
    ASSERT_TRUE(store_persist(*store).ok());
    EXPECT_TRUE(fs::exists(journal()));
    store->discard();
    EXPECT_EQ(texts_on_disk(), "a,b,c,d,");
}

TEST_F(JournalTest, EditsAndDeletesReplayExactlyAndSearchStaysExact) {
    auto store = open();
    add(*store, "Grüße vom Hügel", 1);
    ASSERT_TRUE(store_persist(*store).ok());
    add(*store, "GRÜSSE again", 2);
    add(*store, "to be deleted grüße", 3);
    ASSERT_TRUE(
        upsert_node(*store, 9, json{{"user", {{"longName", "Hill"}}}}, NodeUpdate::record).ok());
    ASSERT_TRUE(insert_receipt(*store, 7, 9, 1000, 1, false, 5.5, 2).ok());
    ASSERT_TRUE(store_persist(*store).ok());
    run(*store, "UPDATE messages SET text = 'grüße edited' WHERE packet_id = 2");
    run(*store, "DELETE FROM messages WHERE packet_id = 3");
    run(*store, "INSERT INTO reads VALUES ('ch:0', 2)");
    run(*store, "INSERT OR REPLACE INTO reads VALUES ('ch:0', 3)");
    ASSERT_TRUE(store_persist(*store).ok());
    // A statement that fails takes its rows back out of the journal too.
    {
        auto conn = store->lock();
        EXPECT_FALSE(conn->exec("INSERT INTO reads VALUES ('ch:1', 1), ('ch:0', 9)").ok());
    }
    ASSERT_TRUE(store_persist(*store).ok());
    ASSERT_TRUE(fs::exists(journal()));

    auto dump = [&](Store& s) {
        std::string out;
        auto conn = s.lock();
        for (const char* sql :
             {"SELECT group_concat(id || ':' || text, '|') FROM messages",
              "SELECT group_concat(id || ':' || folded, '|') FROM message_search",
              "SELECT group_concat(conv || ':' || last_id, '|') FROM reads",
              "SELECT group_concat(rowid || ':' || from_node || ':' || snr, '|') FROM receipts",
              "SELECT group_concat(num || ':' || info, '|') FROM nodes"}) {
            auto stmt = conn->prepare(sql);
            if (stmt && stmt->step().value_or(false))
                out += stmt->column_optional_text(0).value_or(std::nullopt).value_or("") + "\n";
        }
        return out;
    };
    const std::string live = dump(*store);
    store->discard();
    store.reset();
    auto reopened = open();
    EXPECT_EQ(dump(*reopened), live);
    auto found = search_message_text(*reopened, "grüsse", 100);
    ASSERT_TRUE(found.ok());
    std::vector<std::string> texts;
    for (const auto& m : *found) texts.push_back(m.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Grüße vom Hügel", "grüße edited"}));
    reopened->discard();
}

}  // namespace
}  // namespace vantrel::store
