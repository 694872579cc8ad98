/*
 * Checks that a sealed image opens only unaltered and under its own key, and that a file holding
 * one is replaced whole or left as it was. The first tests seal and unseal in memory. The
 * SealedFile tests go through a Storage that holds the key: plaintext is sealed, reaches its path
 * by way of a temporary file, and is read back into a fresh buffer or into memory the caller
 * supplies. A read has three outcomes, kept apart throughout: content, nothing for an absent file,
 * or an error with a fixed text. Several tests clear the key halfway, so their steps can't be
 * reordered.
 */
#include "vault/sealed.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <thread>

#include "support/sanitizers.h"
#include "temp_folder.h"
#include "vault/settings.h"
#include "vault/storage.h"
#include "vault_files.h"

namespace vantrel::vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Differs from kKey only in its first and last bytes, which are swapped, so a key check that
// ignored the ends would take one for the other.
constexpr std::array<std::uint8_t, 32> kOtherKey = {32, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 1};
// A wrong key and a damaged file share this one text, because a failed decryption can't tell them
// apart.
const std::string kDamaged =
    "Stored data couldn't be decrypted (wrong key, or the file is damaged)";

// Reads the raw bytes, whitespace included. A file that can't be opened gives an empty result, the
// same as an empty file.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The names of the temporary files ("tmp") under `folder`.
std::vector<fs::path> temporaries(const fs::path& folder) {
    return collect_files_with_extension(folder, "tmp");
}

// Puts bytes at the path without sealing them, which is how the tests plant damaged images.
// Truncation matters when the new content is shorter than the old.
void write_file(const fs::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

TEST(SealBytes, RoundTripsWithTheFileLayout) {
    // The empty text, a single byte, both neighbours of 64 and a longer text.
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 5000u}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        auto sealed = seal_bytes(kKey, plain);
        ASSERT_TRUE(sealed) << n;
        // The 44 extra bytes are 4 of magic, 24 of nonce and 16 of tag, so an empty text seals to
        // 44 bytes and one of 65 bytes to 109.
        ASSERT_EQ(sealed->size(), n + 44) << n;
        EXPECT_EQ(std::memcmp(sealed->data(), "VNV1", 4), 0);
        auto opened = unseal_bytes(kKey, *sealed);
        ASSERT_TRUE(opened) << n;
        EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end())) << n;
        EXPECT_FALSE(unseal_bytes(kOtherKey, *sealed)) << n;
    }
}

TEST(SealBytes, EverySealDrawsAFreshNonce) {
    const Bytes plain = bytes_of("same text");
    auto a = seal_bytes(kKey, plain);
    auto b = seal_bytes(kKey, plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Bytes 4 to 27 are the nonce. It is compared on its own because the images would also differ
    // if only the rest of them did.
    EXPECT_FALSE(std::equal(a->begin() + 4, a->begin() + 28, b->begin() + 4));
    EXPECT_TRUE(unseal_bytes(kKey, *a) && unseal_bytes(kKey, *b));
}

// The 16-byte text seals to 60 bytes. With the lowest and the highest bit of each byte flipped in
// turn, that makes 120 altered images, each differing from the good one in a single bit.
TEST(SealBytes, AnyFlippedBitFailsToOpen) {
    auto sealed = seal_bytes(kKey, bytes_of("sixteen bytes!!!"));
    ASSERT_TRUE(sealed);
    // Covers the magic, the nonce, the ciphertext and the tag.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        for (std::uint8_t bit : {0x01, 0x80}) {
            Bytes altered = *sealed;
            altered[i] ^= bit;
            EXPECT_FALSE(unseal_bytes(kKey, altered)) << "byte " << i << " bit " << int(bit);
        }
    }
}

TEST(SealBytes, ShortOrForeignImagesDoNotOpen) {
    // An empty text gives the shortest whole image, exactly 44 bytes, so each prefix cut from it
    // below is too short to hold a nonce and a tag.
    auto sealed = seal_bytes(kKey, {});
    ASSERT_TRUE(sealed);
    for (std::size_t len = 0; len < 44; ++len) {
        Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(unseal_bytes(kKey, cut)) << len;
    }
    // Near misses of "VNV1": another last digit, lower case and a zero first byte. The rest of the
    // image and the key stay right, so the magic alone decides.
    struct Case {
        const char* magic;
    } cases[] = {{"VNV0"}, {"vnv1"}, {"VNV2"}, {"\0NV1"}};
    for (const auto& c : cases) {
        Bytes altered = *sealed;
        // Copies four bytes by count, since a string copy would stop at the leading zero of the
        // last case.
        std::memcpy(altered.data(), c.magic, 4);
        EXPECT_FALSE(unseal_bytes(kKey, altered)) << c.magic;
    }
}

TEST(SealBytes, SizeLimitIsRefusedBeforeAnyWork) {
    // The data behind these spans is never touched: the limits are checked first.
    const std::uint8_t byte = 0;
    // This is 274,877,906,880 bytes. A length of exactly this value is already refused.
    const std::size_t limit = (std::size_t{1} << 38) - 64;
    // The span claims the whole limit but has a single byte behind it, so code that read the data
    // before checking the length would run out of bounds.
    auto sealed = seal_bytes(kKey, std::span<const std::uint8_t>(&byte, limit));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.message(), kEncryptionFailedText);
    // The magic is right and the other 40 bytes are zero, so the refusal can't come from a bad
    // magic. The length passed next is that of an image whose plaintext has the limit's size.
    std::array<std::uint8_t, 44> header{'V', 'N', 'V', '1'};
    EXPECT_FALSE(unseal_bytes(kKey, std::span<const std::uint8_t>(header.data(), limit + 44)));
}

// Gives each test its own folder and an unlocked storage in it. The storage must be declared after
// the folder, because its initializer uses the folder's path.
class SealedFile : public ::testing::Test {
  protected:
    testing::TempFolder dir;
    std::shared_ptr<Storage> storage = storage_for_tests(dir.path(), kKey);
};

TEST_F(SealedFile, WriteThenReadWithPrivateMode) {
    const fs::path path = dir.path() / "scripts.vault";
    const Bytes plain = bytes_of("print('hi')");
    // A leftover temporary file from a crash, readable by others, is neither used nor touched.
    write_file(dir.path() / "scripts.tmp", bytes_of("leftover"));
    fs::permissions(dir.path() / "scripts.tmp", fs::perms(0644));
    ASSERT_TRUE(write_sealed_file(*storage, path, plain));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The mode is 0600 although the leftover beside it has
    // 0644, so it wasn't taken over from there.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path).size(), plain.size() + 44);
    // Only the leftover remains, so the write cleaned up its own temporary file and gave it a name
    // other than scripts.tmp.
    EXPECT_EQ(temporaries(dir.path()), std::vector<fs::path>{dir.path() / "scripts.tmp"});
    EXPECT_EQ(read_file(dir.path() / "scripts.tmp"), bytes_of("leftover"));

    auto read = read_sealed_file(*storage, path);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_TRUE(std::equal((*read)->begin(), (*read)->end(), plain.begin(), plain.end()));

    // A second write replaces the first.
    ASSERT_TRUE(write_sealed_file(*storage, path, bytes_of("v2")));
    auto again = read_sealed_file(*storage, path);
    ASSERT_TRUE(again && again->has_value());
    // Two bytes, not eleven: nothing of the longer first text survives the replacement.
    EXPECT_EQ((*again)->size(), 2u);
}

TEST_F(SealedFile, SplitWriterSealsBeforeThePlaintextGoesAndWritesAfter) {
    const fs::path path = dir.path() / "split.vault";
    Bytes plain = bytes_of("the image, readable only under its owner's lock");
    const Bytes kept = plain;
    {
        // seal() takes the plaintext and keeps the finished image in the writer; write() needs
        // only that image. The caller can therefore let the plaintext go between the two calls,
        // and the read further down compares with the copy made beforehand.
        SealedFileWriter writer(*storage);
        ASSERT_TRUE(writer.seal(plain));
        std::fill(plain.begin(), plain.end(), 0);  // the owner wipes and lets go before the write
        ASSERT_TRUE(writer.write(path));
        // One seal, one write: a second write has nothing to write.
        auto again = writer.write(path);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.message(), kEncryptionFailedText);
    }
    auto read = read_sealed_file(*storage, path);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_TRUE(std::equal((*read)->begin(), (*read)->end(), kept.begin(), kept.end()));

    // A failed seal leaves nothing to write and the file as it was.
    const Bytes before = read_file(path);
    // Clearing the key makes the next seal() fail. The writer then holds no image, so its write()
    // must fail too instead of replacing the good file.
    storage->clear_key();
    SealedFileWriter locked(*storage);
    auto sealed = locked.seal(kept);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.message(), "Storage is locked");
    EXPECT_FALSE(locked.write(path));
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// The heap's bytes in use, in every arena and in mapped blocks.
std::size_t heap_in_use() {
    // glibc counts blocks taken from its arenas in uordblks and those mapped on their own in
    // hblkhd. A block of several MiB can land in either, so only the sum is comparable.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The history is saved from whichever worker thread its timer wakes on: however many threads
// have sealed a large image and live on, one sealing buffer at most is kept between saves.
TEST_F(SealedFile, ManyLiveThreadsSealingKeepOneBufferBetweenSaves) {
    if (runs_sanitized()) GTEST_SKIP() << "the sanitizer's allocator has no glibc heap figures";
    constexpr std::size_t kImage = std::size_t{4} << 20;
    constexpr int kThreads = 8;
    const Bytes image(kImage, 0x5a);
    // This first write brings any buffer that is kept for reuse into the figure taken before the
    // threads start.
    ASSERT_TRUE(write_sealed_file(*storage, dir.path() / "warm.vault", image));
    const std::size_t before = heap_in_use();
    // The first latch holds the measurement back until all eight writes are done. The second keeps
    // the threads alive during it, since a thread that ended would release its thread-local memory
    // and hide a buffer kept for each thread. Eight such buffers would hold about 32 MiB, against
    // the 8 MiB allowed below.
    std::latch sealed(kThreads);
    std::latch release(1);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const fs::path path = dir.path() / ("t" + std::to_string(i) + ".vault");
            // Failures are counted, not asserted here: an assertion would return from the thread
            // early, skip the count down and leave the main thread waiting forever.
            if (!write_sealed_file(*storage, path, image)) ++failures;
            sealed.count_down();
            release.wait();  // the thread lives on, as a worker does
        });
    sealed.wait();
    const std::size_t after = heap_in_use();
    release.count_down();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // One buffer of the image and its headroom at most, never one for each thread.
    EXPECT_LT(after, before + 2 * kImage) << "kept " << (after - before) / 1024 << " KiB";
}

// Memory for an in-place read that counts what it gives and takes back.
struct Counted {
    static inline int live = 0;
    static inline bool zeroed = true;  // every buffer taken back held only zeros
    // Size of the latest buffer given out. free() relies on it, so the zero check holds only while
    // one buffer at a time is in use.
    static inline std::size_t last = 0;
    static std::uint8_t* allocate(std::size_t size) {
        ++live;
        last = size;
        // malloc(0) may return null, which would look like a failed allocation, so an empty
        // request asks for one byte.
        return static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    }
    static void free(std::uint8_t* memory) {
        --live;
        // Looks at the whole buffer before releasing it. Once a nonzero byte has been seen the
        // flag stays false, so a single check at the end of the test covers each buffer taken
        // back.
        for (std::size_t i = 0; i < last; ++i) zeroed = zeroed && memory[i] == 0;
        std::free(memory);
    }
};

TEST_F(SealedFile, InPlaceReadDecryptsIntoTheCallersMemoryAndGivesBackWhatFails) {
    const PlainMemory memory{Counted::allocate, Counted::free};
    // Large enough for a decryption shared among threads, and a length that isn't a multiple of
    // a block; then one below that size.
    Bytes plain(9 * 1024 * 1024 + 77);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (const Bytes& content :
         {plain, Bytes(plain.begin(), plain.begin() + 1024 * 1024 + 5), Bytes{}, bytes_of("x")}) {
        const fs::path path = dir.path() / "image.vault";
        ASSERT_TRUE(write_sealed_file(*storage, path, content));
        auto read = read_sealed_file_in_place(*storage, path, memory);
        ASSERT_TRUE(read && read->has_value()) << (read ? "" : read.message());
        // One byte of content needs 17 bytes of memory, and an empty file still needs 16. The 28
        // bytes of magic and nonce don't go into the caller's memory.
        EXPECT_EQ(Counted::last, content.size() + 16);  // the ciphertext and its tag, no header
        EXPECT_TRUE(std::equal((*read)->begin(), (*read)->end(), content.begin(), content.end()));
        // After a successful read the memory belongs to the caller. It is freed directly because
        // Counted::free would find the plaintext in it and clear the zeroed flag, so the count is
        // lowered by hand.
        std::free((*read)->data());
        --Counted::live;
    }

    const fs::path path = dir.path() / "image.vault";
    ASSERT_TRUE(write_sealed_file(*storage, path, plain));
    Bytes flipped = read_file(path);
    // The middle of an image this large lies well inside the ciphertext, while the last byte,
    // flipped further down, belongs to the tag.
    flipped[flipped.size() / 2] ^= 0x10;
    Bytes no_magic = read_file(path);
    no_magic[0] = 'X';
    Bytes tag_flipped = read_file(path);
    tag_flipped.back() ^= 0x01;
    // The two cut images are 43 bytes, one short of the smallest whole image, and 20 bytes, which
    // ends inside the nonce.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {flipped, kDamaged},
        {tag_flipped, kDamaged},
        {no_magic, kDamaged},
        {Bytes(flipped.begin(), flipped.begin() + 43), kDamaged},
        {Bytes(flipped.begin(), flipped.begin() + 20), kDamaged},
    };
    for (const auto& [bytes, expected] : cases) {
        write_file(path, bytes);
        auto read = read_sealed_file_in_place(*storage, path, memory);
        ASSERT_FALSE(read) << bytes.size();
        EXPECT_EQ(read.message(), expected);
    }
    ASSERT_TRUE(write_sealed_file(*storage, path, plain));
    storage->clear_key();
    auto locked = read_sealed_file_in_place(*storage, path, memory);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.message(), "Storage is locked");
    // The key is already gone at this point, yet an absent file is still reported as nothing and
    // not as locked storage.
    auto absent = read_sealed_file_in_place(*storage, dir.path() / "none.vault", memory);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(Counted::live, 0);  // every failed read gave its buffer back
    EXPECT_TRUE(Counted::zeroed);
}

TEST_F(SealedFile, AbsentFileReadsAsNothingEvenWhileLocked) {
    auto read = read_sealed_file(*storage, dir.path() / "none.vault");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    // The same question with the key cleared must get the same answer, so callers can look for a
    // file before the storage is unlocked.
    storage->clear_key();
    read = read_sealed_file(*storage, dir.path() / "none.vault");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
}

TEST_F(SealedFile, LockedStorageNeitherReadsNorWrites) {
    const fs::path path = dir.path() / "a.vault";
    ASSERT_TRUE(write_sealed_file(*storage, path, bytes_of("x")));
    // The raw image is kept because it can be compared without a key once the storage is locked.
    const Bytes before = read_file(path);
    storage->clear_key();
    auto read = read_sealed_file(*storage, path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.message(), "Storage is locked");
    auto written = write_sealed_file(*storage, path, bytes_of("y"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.message(), "Storage is locked");
    EXPECT_TRUE(temporaries(dir.path()).empty());
    EXPECT_EQ(read_file(path), before);
}

TEST_F(SealedFile, ADestroyedStorageWritesNothingEvenWithAKeyAgain) {
    const fs::path path = dir.path() / "a.vault";
    storage_destroy(*storage);
    EXPECT_FALSE(storage->has_key());
    // Having a key again isn't enough to write: the destroyed state outlasts load_key, for sealed
    // files and for the settings alike.
    storage->load_key(kKey);  // a key put back by mistake changes nothing
    for (const Status& written :
         {write_sealed_file(*storage, path, bytes_of("y")), storage_settings_write(*storage)})
        EXPECT_EQ(written.message(), kStorageWipedText);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(SealedFile, DamagedOrForeignFilesGiveOneSentence) {
    const fs::path path = dir.path() / "a.vault";
    ASSERT_TRUE(write_sealed_file(*storage, path, bytes_of("hello")));
    const Bytes good = read_file(path);
    Bytes flipped = good;
    // "hello" seals to 49 bytes with its ciphertext at 28 to 32, so this changes the byte of the
    // third letter.
    flipped[30] ^= 1;
    const Bytes cases[] = {
        flipped, Bytes(good.begin(), good.begin() + 43), bytes_of("not a sealed file at all"), {}};
    // Besides the flipped image there is one cut to 43 bytes, a 24-byte text without the magic,
    // and an empty file. The empty one counts as damaged, not as absent.
    for (const auto& content : cases) {
        write_file(path, content);
        auto read = read_sealed_file(*storage, path);
        ASSERT_FALSE(read) << content.size();
        EXPECT_EQ(read.message(), kDamaged);
        EXPECT_EQ(read_file(path), content);  // left as it is
    }
    // The good image goes back first, so that the key is the only thing wrong in the last read.
    write_file(path, good);
    auto other = storage_for_tests(dir.path(), kOtherKey);
    auto read = read_sealed_file(*other, path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.message(), kDamaged);
}

TEST_F(SealedFile, AFolderAtThePathIsRefusedBeforeAnythingIsWritten) {
    const fs::path path = dir.path() / "logs.vault";
    fs::create_directory(path);
    write_file(path / "keep", bytes_of("k"));
    auto written = write_sealed_file(*storage, path, bytes_of("data"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.message(), "Couldn't replace " + path.string() + ": it is a folder");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(SealedFile, FailedWriteKeepsTheTargetAndRemovesTheTemporary) {
    const fs::path path = dir.path() / "00000001.vault";
    ASSERT_TRUE(write_sealed_file(*storage, path, bytes_of("old")));
    const Bytes before = read_file(path);
    // A file size limit below the sealed image makes the write itself fail, as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // The image of "new" has 47 bytes, so it can't fit in 16. Only the soft limit is lowered,
    // because an ordinary process couldn't raise a lowered hard limit again.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_sealed_file(*storage, path, bytes_of("new"));
    // The limit applies to the whole process, so it is restored before any check on the result can
    // leave the test.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.message(),
              "Couldn't write " + path.string());  // the target, never the temporary
    EXPECT_EQ(written.error().cause, "File too large");
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace vantrel::vault
