// Sealed files: a whole byte string encrypted and authenticated under the storage's data key,
// written atomically. Layout: "VNV1", 24-byte nonce, XChaCha20-Poly1305 ciphertext, 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::vault {

// One opened storage folder: its settings, the data key and the re-key lock.
class Storage;

// The sealed file's layout, the one place it is spelled: the magic (4 bytes), the nonce (24),
// the ciphertext, the tag (16).
inline constexpr std::size_t kSealedMagicSize = 4;
inline constexpr std::size_t kSealedNonceSize = 24;
inline constexpr std::size_t kSealedTagSize = 16;
inline constexpr std::size_t kSealedHeaderSize = kSealedMagicSize + kSealedNonceSize;

// The nonce of a sealed file's bytes `file` (the identity a journal of that image is bound
// to); zeros when it is too short to hold one.
std::array<std::uint8_t, kSealedNonceSize> sealed_identity(std::span<const std::uint8_t> file);

// The largest sealed file that can open: the largest plaintext (2^38 - 65 bytes) and 44 bytes of
// framing. Every read of a sealed file is bounded by it.
inline constexpr std::uint64_t kSealedFileLimit = (std::uint64_t{1} << 38) - 65 + 44;

// The storage folder; every sealed file lives under it.
const std::filesystem::path& storage_folder(const Storage& storage);

// Seals `plaintext` under the data key and replaces the file at `path` atomically.
Status write_sealed_file(Storage& storage, const std::filesystem::path& path,
                         std::span<const std::uint8_t> plaintext);

// A sealed-file write in two steps, so that a caller can seal plaintext it may read only under
// its own lock and write the file after releasing that lock: `seal` encrypts into the calling
// thread's buffer, kept between writes (it never holds plaintext), and `write` replaces the file
// with that ciphertext, on the same thread, before the thread seals anything else. A re-key
// waits from the writer's construction to its end.
class SealedFileWriter {
  public:
    explicit SealedFileWriter(Storage& storage);
    ~SealedFileWriter();
    SealedFileWriter(const SealedFileWriter&) = delete;
    SealedFileWriter& operator=(const SealedFileWriter&) = delete;

    Status seal(std::span<const std::uint8_t> plaintext);
    // Fails unless `seal` succeeded.
    Status write(const std::filesystem::path& path);
    // What `seal` made, until `write` or the next `seal`: the whole file image.
    std::span<const std::uint8_t> sealed() const noexcept { return sealed_; }
    // The nonce of what `seal` made: the identity a journal of that image is bound to.
    std::array<std::uint8_t, 24> identity() const noexcept;

  private:
    Storage& storage_;
    std::shared_lock<std::shared_mutex> rekey_;
    Bytes buffer_;  // what `sealed_` points into
    std::span<const std::uint8_t> sealed_;
};

// The plaintext of the sealed file at `path`; an absent file gives nullopt.
Result<std::optional<SecureBytes>> read_sealed_file(Storage& storage,
                                                    const std::filesystem::path& path);

// A plaintext decrypted in place, in memory its caller gave (the radio store's database image,
// which SQLite then owns).
struct PlainMemory {
    // `size` writable bytes, or nullptr when there is no memory for them.
    std::uint8_t* (*allocate)(std::size_t size);
    // Frees what `allocate` gave; called here only when the read fails, after zeroing it.
    void (*free)(std::uint8_t* memory);
};

// The sealed file at `path` read and decrypted in place, in one buffer from `memory` and
// without another copy: the plaintext is the returned span, at the start of that buffer, which
// has room for 16 bytes after it. The caller owns the buffer and zeroes it before freeing it.
// An absent file gives nullopt; failures are those of read_sealed_file.
// `identity`, when given, receives the file's nonce.
Result<std::optional<std::span<std::uint8_t>>> read_sealed_file_in_place(
    Storage& storage, const std::filesystem::path& path, PlainMemory memory,
    std::array<std::uint8_t, 24>* identity = nullptr);

// Pure functions over the file image.
Result<Bytes> seal_bytes(std::span<const std::uint8_t, 32> key,
                         std::span<const std::uint8_t> plaintext);
std::optional<SecureBytes> unseal_bytes(std::span<const std::uint8_t, 32> key,
                                        std::span<const std::uint8_t> data);

// For tests and tools: an unlocked storage on `folder` with the given key and default settings.
std::shared_ptr<Storage> storage_for_tests(const std::filesystem::path& folder,
                                           std::span<const std::uint8_t, 32> key);

}  // namespace vantrel::vault
