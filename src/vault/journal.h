// The journal beside a sealed image: what changed since the image was written, as sealed records
// appended one per save, so that a save costs what changed rather than the whole image.
//
// The file, all numbers little-endian:
//   header   "VNJL" and the format's version (4 bytes, now 2; 1 is still read). A journal
//            written before the header starts with its first record instead; it is read as
//            version 1.
//   record   its length n (4 bytes: what follows the length's complement), the complement of n
//            (4), then n bytes: the identity of the image it follows (24, the image's nonce), a
//            fresh nonce (24), the XChaCha20-Poly1305 ciphertext of the payload and its tag
//            (16), under the data key.
//   associated data of a record's seal: "vantrel.journal.v2" (18 bytes), the image's identity
//            (24), the record's place (8: its sequence number, from 1) and the tag of the
//            record before it (16; zeros for the first), so that a record of another copy of
//            the same history doesn't follow this one's. Version 1: "vantrel.journal.v1", the
//            identity and the place.
//   payload  one save's row changes, one after another. A change: its kind (1 byte: insert 1,
//            delete 2, update 3), the table's name (a 1-byte length and its bytes), the old and
//            the new row id (8 bytes each), then for an insert or update the column count (2)
//            and each value: its code (1 byte: null 0, integer 1, real 2, text 3, blob 4) and,
//            for an integer or a real, its 8 bytes (a real as its IEEE-754 bits); for text or a
//            blob, a 4-byte length and its bytes.
// A record from another image, an older journal, another place, another copy or another key
// doesn't open.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"
#include "util/secure.h"
#include "vault/sealed.h"

namespace vantrel::vault {

class Storage;

// What a journal record is bound to: the nonce of the sealed image it follows, fresh for every
// image written.
using ImageIdentity = std::array<std::uint8_t, kSealedNonceSize>;

// The file's first bytes: "VNJL" and the format's version (4 bytes little-endian). A journal
// written before the header begins with its first record's length instead.
inline constexpr std::size_t kJournalHeaderSize = 8;
inline constexpr std::uint32_t kJournalVersion = 2;

// A record's tag: the next record is bound to it.
using RecordTag = std::array<std::uint8_t, 16>;
std::array<std::uint8_t, kJournalHeaderSize> journal_header();

// The largest payload of one record, and the largest journal read.
inline constexpr std::size_t kJournalRecordLimit = std::size_t{256} << 20;
inline constexpr std::uint64_t kJournalFileLimit = std::uint64_t{4} << 30;

// "radios/0000abcd.journal" beside "radios/0000abcd.vault".
std::filesystem::path journal_path(const std::filesystem::path& image);

// The file work of whole saves and journal appends, so that a test can cut any step of it.
class FileLayer {
  public:
    virtual ~FileLayer() = default;
    // Replaces `target` with `data` atomically, as replace_file does.
    virtual Status replace(const std::filesystem::path& target,
                           std::span<const std::uint8_t> data) = 0;
    // Cuts the file at `keep` bytes (what follows is a torn or stale tail), writes `data` after
    // it and flushes it. A missing file is created private (0600); anything but a regular file
    // is refused.
    virtual Status append(const std::filesystem::path& path, std::uint64_t keep,
                          std::span<const std::uint8_t> data) = 0;
    // Removes the file (a missing one is fine) and flushes its folder.
    virtual Status remove(const std::filesystem::path& path) = 0;
};

// The file system itself.
std::shared_ptr<FileLayer> system_file_layer();

// One framed record of `payload` sealed under `key`, bound to `image`, `seq` and the tag of the
// record before it (`previous`, zeros for the first).
Result<Bytes> seal_journal_record(std::span<const std::uint8_t, 32> key, const ImageIdentity& image,
                                  std::uint64_t seq, const RecordTag& previous,
                                  std::span<const std::uint8_t> payload);
// The tag of a framed record, the last 16 bytes of it.
RecordTag tag_of(std::span<const std::uint8_t> frame);

// A journal file's bytes, in memory that isn't zero-filled before the file fills it, zeroed
// when released: its records are decrypted in place.
class JournalBytes {
  public:
    JournalBytes() = default;
    explicit JournalBytes(std::size_t size);  // `size` bytes, not initialised
    JournalBytes(std::span<const std::uint8_t> copy);
    ~JournalBytes();
    JournalBytes(JournalBytes&& other) noexcept;
    JournalBytes& operator=(JournalBytes&& other) noexcept;
    std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    // Keeps only the first `size` bytes (the file was cut short meanwhile).
    void shrink(std::size_t size) noexcept;

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// The journal file at `path`, read whole into uninitialised memory; nullopt when it doesn't
// exist. Bounded by kJournalFileLimit.
Result<std::optional<JournalBytes>> read_journal_file(const std::filesystem::path& path);

// What a journal holds for an image.
struct JournalContents {
    JournalBytes file;  // the journal's bytes, the records that opened decrypted in place
    std::vector<std::span<const std::uint8_t>> payloads;  // in their order, inside `file`
    // The bytes of the file the payloads came from: the next record goes right after them.
    std::uint64_t length = 0;
    // False when the file belongs to another (an older) image: none of it was taken, and the
    // next record starts the file again.
    bool follows = true;
    // The file's format; a journal of an older one is written again whole by the next save.
    std::uint32_t version = 1;
    // The tag of the last record that opened (zeros when none): the next one is bound to it.
    RecordTag last_tag{};
};

// The records of `data` (a journal file) that follow `image` under `key`. Whatever follows the
// last record that opens is a torn append and is dropped (`length` ends before it), unless a
// whole record of this image comes after it: that is damage, and fails with a sentence naming
// `path`.
// The contents own `data`, whose records that open are decrypted in place.
Result<JournalContents> open_journal(std::span<const std::uint8_t, 32> key,
                                     const ImageIdentity& image, JournalBytes data,
                                     const std::filesystem::path& path);

// The journal at `path` read and opened under the storage's data key; an absent file holds
// nothing.
Result<JournalContents> read_journal(Storage& storage, const std::filesystem::path& path,
                                     const ImageIdentity& image);

// The frames of `contents` sealed again under `key` for `image` (a re-key's new image).
Result<Bytes> reseal_journal(std::span<const std::uint8_t, 32> key, const ImageIdentity& image,
                             const JournalContents& contents);

}  // namespace vantrel::vault
