#include "vault/sealed.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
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
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHeaderSize = sizeof(kMagic) + kNonceSize;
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
        return fail("encryption failed");
    return {};
}

bool can_seal(std::span<const std::uint8_t> plaintext) {
    return plaintext.size() < kPlaintextLimit && sodium_ready();
}

}  // namespace

Result<Bytes> seal_bytes(std::span<const std::uint8_t, 32> key,
                         std::span<const std::uint8_t> plaintext) {
    if (!can_seal(plaintext)) return fail("encryption failed");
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

SealedFileWriter::SealedFileWriter(Storage& storage)
    : storage_(storage), rekey_(storage.rekey_lock) {}

Status SealedFileWriter::seal(std::span<const std::uint8_t> plaintext) {
    sealed_ = {};
    if (storage_.destroyed.load()) return fail(kStorageWipedText);
    // One buffer per thread, kept between saves: a large store is sealed without a fresh
    // zero-filled buffer each time.
    thread_local Bytes buffer;
    const std::optional<Key32> key = storage_.copy_key();
    if (!key) return fail("Storage is locked");
    if (!can_seal(plaintext)) return fail("encryption failed");
    const std::size_t size = kHeaderSize + plaintext.size() + kTagSize;
    if (buffer.size() < size) {
        buffer = Bytes();
        buffer.resize(size);
    }
    const std::span<std::uint8_t> out(buffer.data(), size);
    VANTREL_TRY(seal_into(key->span(), plaintext, out));
    sealed_ = out;
    return {};
}

Status SealedFileWriter::write(const std::filesystem::path& path) {
    if (sealed_.empty()) return fail("encryption failed");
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
        if (!key) return fail("Storage is locked");
        plain = unseal_bytes(key->span(), *data);
    }
    if (!plain) return fail(kDecryptFailed);
    return std::optional<SecureBytes>(std::move(plain));
}

namespace {

// From this many bytes the decryption in place is shared among threads.
constexpr std::size_t kSharedDecryptFrom = std::size_t{4} << 20;
constexpr unsigned kDecryptThreads = 4;

// Decrypts `n` bytes in place as crypto_aead_xchacha20poly1305_ietf_decrypt_detached does (its
// own construction from the same primitives: the tag over the associated data and the
// ciphertext is checked in constant time before anything is decrypted), with the stream of a
// large image decrypted by several threads, each its own run of 64-byte blocks.
bool open_in_place(std::uint8_t* data, std::size_t n, const std::uint8_t* tag,
                   const std::uint8_t* nonce, std::span<const std::uint8_t, 32> key) {
    if (n < kSharedDecryptFrom)
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                   data, nullptr, data, n, tag, kAssociated, sizeof(kAssociated), nonce,
                   key.data()) == 0;
    std::uint8_t subkey[crypto_core_hchacha20_OUTPUTBYTES];
    crypto_core_hchacha20(subkey, nonce, key.data(), nullptr);
    std::uint8_t inner_nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    std::memcpy(inner_nonce + 4, nonce + crypto_core_hchacha20_INPUTBYTES, 8);

    std::uint8_t block0[64];
    crypto_stream_chacha20_ietf(block0, sizeof(block0), inner_nonce, subkey);
    crypto_onetimeauth_poly1305_state state;
    crypto_onetimeauth_poly1305_init(&state, block0);
    secure_zero(block0, sizeof(block0));
    static const std::uint8_t kZeros[16] = {};
    const auto le64 = [](std::uint64_t v, std::uint8_t out[8]) {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::uint8_t lengths[16];
    le64(sizeof(kAssociated), lengths);
    le64(n, lengths + 8);
    crypto_onetimeauth_poly1305_update(&state, kAssociated, sizeof(kAssociated));
    crypto_onetimeauth_poly1305_update(&state, kZeros, (0x10 - sizeof(kAssociated)) & 0xf);
    crypto_onetimeauth_poly1305_update(&state, data, n);
    crypto_onetimeauth_poly1305_update(&state, kZeros, (0x10 - n) & 0xf);
    crypto_onetimeauth_poly1305_update(&state, lengths, sizeof(lengths));
    std::uint8_t computed[16];
    crypto_onetimeauth_poly1305_final(&state, computed);
    const bool authentic = crypto_verify_16(computed, tag) == 0;
    if (authentic) {
        // Block 0 gave the tag's key; the text starts at block 1.
        const std::size_t blocks = (n + 63) / 64;
        const std::size_t per_part = (blocks + kDecryptThreads - 1) / kDecryptThreads;
        const auto decrypt = [&](std::size_t part) {
            const std::size_t first = std::min(n, part * per_part * 64);
            const std::size_t last = std::min(n, (part + 1) * per_part * 64);
            if (first < last)
                crypto_stream_chacha20_ietf_xor_ic(data + first, data + first, last - first,
                                                   inner_nonce,
                                                   static_cast<std::uint32_t>(1 + first / 64),
                                                   subkey);
        };
        std::vector<std::thread> helpers;
        std::size_t part = 1;
        try {
            for (; part < kDecryptThreads; ++part) helpers.emplace_back(decrypt, part);
        } catch (const std::system_error&) {
            // No thread to be had: the rest here.
        }
        for (std::size_t rest = part; rest < kDecryptThreads; ++rest) decrypt(rest);
        decrypt(0);
        for (auto& helper : helpers) helper.join();
    }
    secure_zero(subkey, sizeof(subkey));
    return authentic;
}

}  // namespace

Result<std::optional<std::span<std::uint8_t>>> read_sealed_file_in_place(
    Storage& storage, const std::filesystem::path& path, PlainMemory memory) {
    std::shared_lock rekey(storage.rekey_lock);
    // The file's header goes here, its ciphertext and tag to the buffer: decrypted in place,
    // the plaintext starts the buffer.
    std::uint8_t head[kHeaderSize];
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
    const auto length = VANTREL_TRY_VALUE(read_file_into(
        path, kSealedFileLimit, head, [&](std::size_t size) -> std::uint8_t* {
            buffer.data = memory.allocate(size);
            buffer.size = buffer.data != nullptr ? size : 0;
            return buffer.data;
        }));
    if (!length) return std::optional<std::span<std::uint8_t>>{};
    const std::optional<Key32> key = storage.copy_key();
    if (!key) return fail("Storage is locked");
    if (*length < kHeaderSize + kTagSize || std::memcmp(head, kMagic, sizeof(kMagic)) != 0)
        return fail(kDecryptFailed);
    const std::uint64_t n = *length - kHeaderSize - kTagSize;
    if (n >= kPlaintextLimit || !sodium_ready()) return fail(kDecryptFailed);
    if (!open_in_place(buffer.data, static_cast<std::size_t>(n), buffer.data + n,
                       head + sizeof(kMagic), key->span()))
        return fail(kDecryptFailed);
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
