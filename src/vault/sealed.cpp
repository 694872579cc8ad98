#include "vault/sealed.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vault/files.h"
#include "vault/sodium_ready.h"
#include "vault/storage.h"

namespace vantrel::vault {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'N', 'V', '1'};
constexpr std::size_t kNonceSize = kSealedNonceSize;
constexpr std::size_t kTagSize = kSealedTagSize;
constexpr std::size_t kHeaderSize = kSealedHeaderSize;
static_assert(sizeof(kMagic) == kSealedMagicSize &&
              kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES &&
              kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
constexpr std::uint64_t kPlaintextLimit = (std::uint64_t{1} << 38) - 64;  // refused from here on

// Associated data of every sealed file; binds the ciphertext to this format.
constexpr std::uint8_t kAssociated[18] = {'v', 'a', 'n', 't', 'r', 'e', 'l', '.', 's',
                                          'e', 'a', 'l', 'e', 'd', '.', 'v', '0', '1'};

static_assert(kNonceSize == 24 && kTagSize == 16);
static_assert(kSealedFileLimit == kPlaintextLimit - 1 + kHeaderSize + kTagSize);

const char kDecryptFailed[] =
    "Stored data couldn't be decrypted (wrong key, or the file is damaged)";

}  // namespace

Key32::Key32(std::span<const std::uint8_t, 32> from) {
    std::memcpy(bytes.data(), from.data(), bytes.size());
}

Key32& Key32::operator=(const Key32& other) {
    bytes = other.bytes;
    return *this;
}

Storage::Storage(std::filesystem::path folder_, Meta meta_,
                 std::shared_ptr<platform::CredentialStore> credentials_, std::string service_)
    : folder(std::move(folder_)),
      credentials(std::move(credentials_)),
      service(std::move(service_)),
      meta(std::move(meta_)) {}

Storage::~Storage() {
    clear_key();
}

std::optional<Key32> Storage::copy_key() const {
    std::lock_guard lock(key_mutex_);
    if (!has_key_) return std::nullopt;
    return key_;
}

void Storage::load_key(std::span<const std::uint8_t, 32> key) {
    std::lock_guard lock(key_mutex_);
    secure_zero(key_.bytes.data(), key_.bytes.size());
    std::memcpy(key_.bytes.data(), key.data(), key_.bytes.size());
    has_key_ = true;
}

void Storage::clear_key() {
    std::lock_guard lock(key_mutex_);
    secure_zero(key_.bytes.data(), key_.bytes.size());
    has_key_ = false;
}

bool Storage::has_key() const {
    std::lock_guard lock(key_mutex_);
    return has_key_;
}

const std::filesystem::path& storage_folder(const Storage& storage) {
    return storage.folder;
}

namespace {

// Seals `plaintext` into `out`, which holds exactly its sealed size.
Status seal_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                 std::span<std::uint8_t> out) {
    std::memcpy(out.data(), kMagic, sizeof(kMagic));
    std::uint8_t* nonce = out.data() + sizeof(kMagic);
    randombytes_buf(nonce, kNonceSize);
    unsigned long long tag_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            out.data() + kHeaderSize, out.data() + kHeaderSize + plaintext.size(), &tag_len,
            plaintext.data(), plaintext.size(), kAssociated, sizeof(kAssociated), nullptr, nonce,
            key.data()) != 0 ||
        tag_len != kTagSize)
        return fail(kEncryptionFailedText);
    return {};
}

bool can_seal(std::span<const std::uint8_t> plaintext) {
    return plaintext.size() < kPlaintextLimit && sodium_ready();
}

}  // namespace

Result<Bytes> seal_bytes(std::span<const std::uint8_t, 32> key,
                         std::span<const std::uint8_t> plaintext) {
    if (!can_seal(plaintext)) return fail(kEncryptionFailedText);
    Bytes out(kHeaderSize + plaintext.size() + kTagSize);
    VANTREL_TRY(seal_into(key, plaintext, out));
    return out;
}

std::optional<SecureBytes> unseal_bytes(std::span<const std::uint8_t, 32> key,
                                        std::span<const std::uint8_t> data) {
    if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0)
        return std::nullopt;
    const std::uint8_t* nonce = data.data() + sizeof(kMagic);
    if (data.size() < kHeaderSize + kTagSize) return std::nullopt;
    const std::size_t n = data.size() - kHeaderSize - kTagSize;
    if (n >= kPlaintextLimit || !sodium_ready()) return std::nullopt;
    SecureBytes plain(n);
    // Verifies the tag in constant time before anything is decrypted.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            plain.data(), nullptr, data.data() + kHeaderSize, n, data.data() + kHeaderSize + n,
            kAssociated, sizeof(kAssociated), nonce, key.data()) != 0)
        return std::nullopt;
    return plain;
}

namespace {

// One sealing buffer kept between saves for the whole process, so that a large store is sealed
// without a fresh zero-filled buffer each time. A buffer per thread instead kept one copy of
// the largest store for every worker thread that ever saved it, and their number grew with the
// store: a soak's memory rose without end. Sealers at the same time each take their own; the
// largest goes back. The lock is held only to swap the buffer, never across the work.
struct KeptBuffer {
    std::mutex mutex;
    Bytes buffer;
};

// Never destroyed: a writer may end during the program's exit, after the statics are gone.
KeptBuffer& kept() {
    static auto* slot = new KeptBuffer;
    return *slot;
}

Bytes take_kept_buffer() {
    std::lock_guard lock(kept().mutex);
    return std::exchange(kept().buffer, Bytes());
}

// Keeps `buffer` when it is the larger; `buffer` is left with the other one.
void return_kept_buffer(Bytes& buffer) {
    std::lock_guard lock(kept().mutex);
    if (buffer.size() > kept().buffer.size()) kept().buffer.swap(buffer);
}

}  // namespace

SealedFileWriter::SealedFileWriter(Storage& storage)
    : storage_(storage), rekey_(storage.rekey_lock) {}

SealedFileWriter::~SealedFileWriter() {
    sealed_ = {};
    if (!buffer_.empty()) return_kept_buffer(buffer_);
    // What buffer_ holds now, the smaller, is freed with it, outside the lock.
}

Status SealedFileWriter::seal(std::span<const std::uint8_t> plaintext) {
    sealed_ = {};
    if (storage_.destroyed.load()) return fail(kStorageWipedText);
    const std::optional<Key32> key = storage_.copy_key();
    if (!key) return fail(kStorageLockedText);
    if (!can_seal(plaintext)) return fail(kEncryptionFailedText);
    const std::size_t size = kHeaderSize + plaintext.size() + kTagSize;
    if (buffer_.empty()) buffer_ = take_kept_buffer();
    if (buffer_.size() < size) {
        // Room to grow by an eighth, so that a store that gains a little at each save isn't
        // given a new buffer every time.
        buffer_ = Bytes();
        buffer_.resize(size + size / 8);
    }
    const std::span<std::uint8_t> out(buffer_.data(), size);
    VANTREL_TRY(seal_into(key->span(), plaintext, out));
    sealed_ = out;
    return {};
}

std::array<std::uint8_t, 24> SealedFileWriter::identity() const noexcept {
    return sealed_identity(sealed_);
}

std::array<std::uint8_t, kSealedNonceSize> sealed_identity(std::span<const std::uint8_t> file) {
    std::array<std::uint8_t, kSealedNonceSize> out{};
    if (file.size() >= kHeaderSize)
        std::memcpy(out.data(), file.data() + kSealedMagicSize, kNonceSize);
    return out;
}

Status SealedFileWriter::write(const std::filesystem::path& path) {
    if (sealed_.empty()) return fail(kEncryptionFailedText);
    const std::span<const std::uint8_t> sealed = sealed_;
    sealed_ = {};
    return replace_file(path, with_extension(path, "tmp"), sealed);
}

Status write_sealed_file(Storage& storage, const std::filesystem::path& path,
                         std::span<const std::uint8_t> plaintext) {
    SealedFileWriter writer(storage);
    VANTREL_TRY(writer.seal(plaintext));
    return writer.write(path);
}

Result<std::optional<SecureBytes>> read_sealed_file(Storage& storage,
                                                    const std::filesystem::path& path) {
    std::shared_lock rekey(storage.rekey_lock);
    auto data = VANTREL_TRY_VALUE(read_whole_file(path, kSealedFileLimit));
    if (!data) return std::optional<SecureBytes>{};
    std::optional<SecureBytes> plain;
    {
        const std::optional<Key32> key = storage.copy_key();
        if (!key) return fail(kStorageLockedText);
        plain = unseal_bytes(key->span(), *data);
    }
    if (!plain) return fail(kDecryptFailed);
    return std::optional<SecureBytes>(std::move(plain));
}

namespace {

// From this many bytes a file is opened by several threads: its tag is computed while it is
// still being read, and its decryption is shared.
constexpr std::size_t kSharedOpenFrom = std::size_t{4} << 20;
constexpr unsigned kDecryptThreads = 4;

// The opening of a large sealed file in place, as
// crypto_aead_xchacha20poly1305_ietf_decrypt_detached does it but from the same primitives, so
// that its parts can overlap: the tag over the associated data and the ciphertext, taken in
// pieces as they arrive, is checked in constant time before anything is decrypted; the stream
// is then decrypted by several threads, each its own run of 64-byte blocks.
class LargeOpening {
  public:
    LargeOpening(const std::uint8_t* nonce, std::span<const std::uint8_t, 32> key) {
        crypto_core_hchacha20(subkey_, nonce, key.data(), nullptr);
        std::memcpy(inner_nonce_ + 4, nonce + crypto_core_hchacha20_INPUTBYTES, 8);
        std::uint8_t block0[64];
        crypto_stream_chacha20_ietf(block0, sizeof(block0), inner_nonce_, subkey_);
        crypto_onetimeauth_poly1305_init(&state_, block0);
        secure_zero(block0, sizeof(block0));
        crypto_onetimeauth_poly1305_update(&state_, kAssociated, sizeof(kAssociated));
        crypto_onetimeauth_poly1305_update(&state_, kZeros, (0x10 - sizeof(kAssociated)) & 0xf);
    }
    ~LargeOpening() {
        secure_zero(subkey_, sizeof(subkey_));
        secure_zero(&state_, sizeof(state_));
    }
    LargeOpening(const LargeOpening&) = delete;
    LargeOpening& operator=(const LargeOpening&) = delete;

    // The next bytes of the ciphertext.
    void absorb(const std::uint8_t* data, std::size_t size) {
        crypto_onetimeauth_poly1305_update(&state_, data, size);
    }

    // After all `n` bytes were absorbed: whether the tag is right; only then is the text
    // decrypted.
    bool open(std::uint8_t* data, std::size_t n, const std::uint8_t* tag) {
        crypto_onetimeauth_poly1305_update(&state_, kZeros, (0x10 - n) & 0xf);
        std::uint8_t lengths[16];
        for (int i = 0; i < 8; ++i) {
            lengths[i] = static_cast<std::uint8_t>(std::uint64_t{sizeof(kAssociated)} >> (8 * i));
            lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i));
        }
        crypto_onetimeauth_poly1305_update(&state_, lengths, sizeof(lengths));
        std::uint8_t computed[16];
        crypto_onetimeauth_poly1305_final(&state_, computed);
        if (crypto_verify_16(computed, tag) != 0) return false;
        decrypt(data, n);
        return true;
    }

  private:
    void decrypt(std::uint8_t* data, std::size_t n) {
        // Block 0 gave the tag's key; the text starts at block 1.
        const std::size_t blocks = (n + 63) / 64;
        const std::size_t per_part = (blocks + kDecryptThreads - 1) / kDecryptThreads;
        const auto part = [&](std::size_t index) {
            const std::size_t first = std::min(n, index * per_part * 64);
            const std::size_t last = std::min(n, (index + 1) * per_part * 64);
            if (first < last)
                crypto_stream_chacha20_ietf_xor_ic(
                    data + first, data + first, last - first, inner_nonce_,
                    static_cast<std::uint32_t>(1 + first / 64), subkey_);
        };
        std::vector<std::thread> helpers;
        std::size_t next = 1;
        try {
            helpers.reserve(kDecryptThreads - 1);
            for (; next < kDecryptThreads; ++next) helpers.emplace_back(part, next);
        } catch (const std::system_error&) {
            // No thread to be had: the rest here.
        } catch (const std::bad_alloc&) {
            // No memory for a thread (or the list of them): the rest here too.
        }
        for (; next < kDecryptThreads; ++next) part(next);
        part(0);
        for (auto& helper : helpers) helper.join();
    }

    static constexpr std::uint8_t kZeros[16] = {};
    std::uint8_t subkey_[crypto_core_hchacha20_OUTPUTBYTES];
    std::uint8_t inner_nonce_[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    crypto_onetimeauth_poly1305_state state_;
};

// Absorbs a large file's ciphertext on a thread of its own while the file is still being read:
// `arrived` says how much of the buffer holds file bytes so far.
class Absorber {
  public:
    Absorber(LargeOpening& opening, const std::uint8_t* data, std::size_t n)
        : thread_([this, &opening, data, n] { run(opening, data, n); }) {}
    ~Absorber() { stop(); }
    Absorber(const Absorber&) = delete;
    Absorber& operator=(const Absorber&) = delete;

    void arrived(std::uint64_t bytes) {
        arrived_.store(bytes, std::memory_order_release);
        arrived_.notify_one();
    }
    // Waits for the thread; true when it absorbed all `n` bytes.
    bool finish() {
        if (thread_.joinable()) thread_.join();
        return complete_;
    }
    // Makes the thread give up, and waits for it.
    void stop() {
        arrived(kStop);
        finish();
    }

  private:
    static constexpr std::uint64_t kStop = ~std::uint64_t{0};

    void run(LargeOpening& opening, const std::uint8_t* data, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const std::uint64_t seen = arrived_.load(std::memory_order_acquire);
            if (seen == kStop) return;
            const std::size_t upto = static_cast<std::size_t>(std::min<std::uint64_t>(seen, n));
            if (upto <= done) {
                arrived_.wait(seen, std::memory_order_acquire);
                continue;
            }
            opening.absorb(data + done, upto - done);
            done = upto;
        }
        complete_ = true;
    }

    std::atomic<std::uint64_t> arrived_{0};
    bool complete_ = false;  // written by the thread before it ends, read after the join
    std::thread thread_;
};

}  // namespace

Result<std::optional<std::span<std::uint8_t>>> read_sealed_file_in_place(
    Storage& storage, const std::filesystem::path& path, PlainMemory memory,
    std::array<std::uint8_t, 24>* identity) {
    std::shared_lock rekey(storage.rekey_lock);
    const std::optional<Key32> key = storage.copy_key();
    // The file's header goes here, its ciphertext and tag to the buffer: decrypted in place,
    // the plaintext starts the buffer.
    std::uint8_t head[kHeaderSize];
    const std::uint8_t* nonce = head + sizeof(kMagic);
    struct Buffer {
        PlainMemory memory;
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        ~Buffer() {
            if (data == nullptr) return;
            secure_zero(data, size);
            memory.free(data);
        }
    } buffer{memory};
    // A large file's tag is computed on another thread while it is read (declared after the
    // buffer: it stops before the buffer goes).
    std::optional<LargeOpening> large;
    std::optional<Absorber> absorber;
    const auto length = VANTREL_TRY_VALUE(read_file_into(
        path, kSealedFileLimit, head,
        [&](std::size_t size) -> std::uint8_t* {
            buffer.data = memory.allocate(size);
            buffer.size = buffer.data != nullptr ? size : 0;
            if (buffer.data != nullptr && key && size >= kSharedOpenFrom + kTagSize &&
                sodium_ready()) {
                large.emplace(nonce, key->span());
                try {
                    absorber.emplace(*large, buffer.data, size - kTagSize);
                } catch (const std::system_error&) {
                    // No thread: the tag is computed after the read.
                } catch (const std::bad_alloc&) {
                    // No memory for a thread: the same.
                }
            }
            return buffer.data;
        },
        [&](std::uint64_t read) {
            if (absorber) absorber->arrived(read);
        }));
    if (!length) return std::optional<std::span<std::uint8_t>>{};
    if (!key) return fail(kStorageLockedText);
    if (*length < kHeaderSize + kTagSize || std::memcmp(head, kMagic, sizeof(kMagic)) != 0)
        return fail(kDecryptFailed);
    const std::uint64_t n = *length - kHeaderSize - kTagSize;
    if (n >= kPlaintextLimit || !sodium_ready()) return fail(kDecryptFailed);
    std::uint8_t* data = buffer.data;
    const std::uint8_t* tag = data + n;
    // The whole file came as expected: its absorber ends with the ciphertext; otherwise it is
    // stopped before anything else touches the buffer.
    const bool whole = large && n + kTagSize == buffer.size;
    const bool absorbed = absorber && (whole ? absorber->finish() : (absorber->stop(), false));
    absorber.reset();
    bool authentic = false;
    if (whole) {
        if (!absorbed) {
            // No thread: the whole ciphertext here.
            large.emplace(nonce, key->span());
            large->absorb(data, static_cast<std::size_t>(n));
        }
        authentic = large->open(data, static_cast<std::size_t>(n), tag);
    } else {
        // Small, or cut short while it was read.
        authentic = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                        data, nullptr, data, n, tag, kAssociated, sizeof(kAssociated), nonce,
                        key->bytes.data()) == 0;
    }
    if (!authentic) return fail(kDecryptFailed);
    if (identity != nullptr) std::memcpy(identity->data(), nonce, kNonceSize);
    const std::span<std::uint8_t> plain(std::exchange(buffer.data, nullptr),
                                        static_cast<std::size_t>(n));
    return std::optional(plain);
}

std::shared_ptr<Storage> storage_for_tests(const std::filesystem::path& folder,
                                           std::span<const std::uint8_t, 32> key) {
    auto storage = std::make_shared<Storage>(folder, Meta{}, nullptr, "vantrel-tests");
    storage->load_key(key);
    return storage;
}

}  // namespace vantrel::vault
