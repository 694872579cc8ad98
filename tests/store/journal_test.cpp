// The history's journal: saves that append what changed, their replay at open, and what a cut
// write, a foreign or moved record, damage, a re-key or a wipe leave.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/store.h"
#include "store_fixture.h"
#include "vault/files.h"
#include "vault/journal.h"
#include "vault/passphrase.h"
#include "vault/sealed.h"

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
        while (stmt && stmt->step().value_or(false)) out += stmt->column_text(0).value_or("?") + ",";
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

    // The frames of the journal file, each with its length.
    std::vector<std::string> frames() {
        const std::string bytes = read_all(journal());
        std::vector<std::string> out;
        std::size_t at = 0;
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

}  // namespace
}  // namespace vantrel::store
