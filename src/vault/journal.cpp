#include "vault/journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/text.h"
#include "vault/files.h"
#include "vault/sealed.h"
#include "vault/sodium_ready.h"
#include "vault/storage.h"

namespace vantrel::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kRecordTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kFrameLengthSize = 8;  // the length and its complement
constexpr std::size_t kRecordIdentitySize = std::tuple_size_v<ImageIdentity>;
constexpr std::size_t kRecordOverhead =
    kRecordIdentitySize + kRecordNonceSize + kRecordTagSize;  // after the length

static_assert(kRecordNonceSize == 24 && kRecordTagSize == 16 && kRecordIdentitySize == 24);

// Associated data: the format's constant, the image identity, the sequence number and, from
// format 2 on, the tag of the record before (zeros for the first).
constexpr std::uint8_t kRecordContext[18] = {'v', 'a', 'n', 't', 'r', 'e', 'l', '.', 'j',
                                             'o', 'u', 'r', 'n', 'a', 'l', '.', 'v', '1'};
constexpr std::size_t kRecordAssociatedSize =
    sizeof(kRecordContext) + kRecordIdentitySize + 8 + kRecordTagSize;

struct Associated {
    std::array<std::uint8_t, kRecordAssociatedSize> bytes{};
    std::size_t size = 0;
};

Associated record_associated(std::uint32_t version, const ImageIdentity& image, std::uint64_t seq,
                             const RecordTag& previous) {
    Associated out;
    std::memcpy(out.bytes.data(), kRecordContext, sizeof(kRecordContext));
    out.bytes[sizeof(kRecordContext) - 1] = static_cast<std::uint8_t>('0' + (version == 1 ? 1 : 2));
    std::size_t at = sizeof(kRecordContext);
    std::memcpy(out.bytes.data() + at, image.data(), kRecordIdentitySize);
    at += kRecordIdentitySize;
    for (int i = 0; i < 8; ++i) out.bytes[at++] = static_cast<std::uint8_t>(seq >> (8 * i));
    if (version >= 2) {
        std::memcpy(out.bytes.data() + at, previous.data(), kRecordTagSize);
        at += kRecordTagSize;
    }
    out.size = at;
    return out;
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
    return v;
}

Error damaged_journal(const fs::path& path) {
    return fail("Its journal " + shown_path(path.filename()) +
                " is damaged or holds a record that doesn't belong to it, so nothing was changed");
}

struct JournalFd {
    int fd = -1;
    ~JournalFd() {
        if (fd >= 0) ::close(fd);
    }
};

class SystemFileLayer final : public FileLayer {
  public:
    Status replace(const fs::path& target, std::span<const std::uint8_t> data) override {
        return replace_file(target, with_extension(target, "tmp"), data);
    }

    Status append(const fs::path& path, std::uint64_t keep,
                  std::span<const std::uint8_t> data) override {
        JournalFd f{
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
        if (f.fd < 0) return file_error(FileAction::write, errno, path);
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return file_error(FileAction::write, errno, path);
        if (!S_ISREG(st.st_mode))
            return fail("Couldn't write " + shown_path(path) + ": it isn't a file");
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size < keep)
            return fail("Couldn't write " + shown_path(path) + ": it was cut short meanwhile");
        if (size > keep && ::ftruncate(f.fd, static_cast<off_t>(keep)) != 0)
            return file_error(FileAction::write, errno, path);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(f.fd, data.data() + done, data.size() - done,
                                       static_cast<off_t>(keep + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return file_error(FileAction::write, errno, path);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fdatasync(f.fd) != 0) return file_error(FileAction::write, errno, path);
        const int fd = std::exchange(f.fd, -1);
        if (::close(fd) != 0) return file_error(FileAction::write, errno, path);
        // A new file's name must be durable too.
        if (size == 0) flush_folder(path.parent_path());
        return {};
    }

    Status remove(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return file_error(FileAction::remove, errno, path);
        }
        flush_folder(path.parent_path());
        return {};
    }
};

// Whether a record opens; when `in_place`, its ciphertext is decrypted where it is (the payload
// is then the span returned), its bytes kept meanwhile in `spare`.
std::optional<std::span<const std::uint8_t>> open_record(
    std::span<const std::uint8_t, 32> key, std::uint32_t version, const ImageIdentity& image,
    std::uint64_t seq, const RecordTag& previous, std::span<std::uint8_t> body, bool in_place,
    Bytes* spare = nullptr) {
    if (body.size() < kRecordOverhead) return std::nullopt;
    if (std::memcmp(body.data(), image.data(), kRecordIdentitySize) != 0) return std::nullopt;
    const std::uint8_t* nonce = body.data() + kRecordIdentitySize;
    const std::size_t n = body.size() - kRecordOverhead;
    std::uint8_t* cipher = body.data() + kRecordIdentitySize + kRecordNonceSize;
    const Associated assoc = record_associated(version, image, seq, previous);
    const std::uint8_t* ad = assoc.bytes.data();
    const std::size_t ad_size = assoc.size;
    if (!in_place) {
        // Only asked whether it opens: decrypted aside, the file's bytes left as they are.
        SecureBytes scratch(n);
        if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(scratch.data(), nullptr, cipher, n,
                                                                cipher + n, ad, ad_size, nonce,
                                                                key.data()) != 0)
            return std::nullopt;
        return std::span<const std::uint8_t>();
    }
    // A failed decryption zeroes its output, and the bytes of a record that doesn't open are
    // still read (for a record of this image after it): they are put back from a copy, which
    // costs less than checking the tag on its own first (a second pass of the authenticator).
    // (The ciphertext is no secret.)
    bool kept = true;
    try {
        spare->assign(cipher, cipher + n);
    } catch (const std::bad_alloc&) {
        kept = false;
    }
    // Without room for the copy, the tag is checked on its own first.
    if (!kept && crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                     nullptr, nullptr, cipher, n, cipher + n, ad, ad_size, nonce, key.data()) != 0)
        return std::nullopt;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(cipher, nullptr, cipher, n, cipher + n,
                                                            ad, ad_size, nonce, key.data()) != 0) {
        if (kept && n > 0) std::memcpy(cipher, spare->data(), n);
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(cipher, n);
}

}  // namespace

std::array<std::uint8_t, kJournalHeaderSize> journal_header() {
    std::array<std::uint8_t, kJournalHeaderSize> out{'V', 'N', 'J', 'L'};
    put_le32(out.data() + 4, kJournalVersion);
    return out;
}

RecordTag tag_of(std::span<const std::uint8_t> frame) {
    RecordTag tag{};
    if (frame.size() >= kRecordTagSize)
        std::memcpy(tag.data(), frame.data() + frame.size() - kRecordTagSize, kRecordTagSize);
    return tag;
}

fs::path journal_path(const fs::path& image) {
    return with_extension(image, "journal");
}

std::shared_ptr<FileLayer> system_file_layer() {
    static const auto layer = std::make_shared<SystemFileLayer>();
    return layer;
}

Result<Bytes> seal_journal_record(std::span<const std::uint8_t, 32> key, const ImageIdentity& image,
                                  std::uint64_t seq, const RecordTag& previous,
                                  std::span<const std::uint8_t> payload) {
    if (payload.size() > kJournalRecordLimit || !sodium_ready()) return fail(kEncryptionFailedText);
    const std::size_t body = kRecordOverhead + payload.size();
    Bytes out(kFrameLengthSize + body);
    put_le32(out.data(), static_cast<std::uint32_t>(body));
    put_le32(out.data() + 4, ~static_cast<std::uint32_t>(body));
    std::uint8_t* p = out.data() + kFrameLengthSize;
    std::memcpy(p, image.data(), kRecordIdentitySize);
    std::uint8_t* nonce = p + kRecordIdentitySize;
    randombytes_buf(nonce, kRecordNonceSize);
    std::uint8_t* cipher = nonce + kRecordNonceSize;
    const Associated assoc = record_associated(kJournalVersion, image, seq, previous);
    const std::uint8_t* ad = assoc.bytes.data();
    const std::size_t ad_size = assoc.size;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            cipher, cipher + payload.size(), nullptr, payload.data(), payload.size(), ad, ad_size,
            nullptr, nonce, key.data()) != 0)
        return fail(kEncryptionFailedText);
    return out;
}

namespace {

// Whether a frame of `image`'s records starts at `at`: its length checks, it fits and it names
// the image.
bool frame_of_image_at(const ImageIdentity& image, std::span<const std::uint8_t> data,
                       std::size_t at) {
    if (data.size() - at < kFrameLengthSize + kRecordOverhead) return false;
    const std::uint32_t body = get_le32(data.data() + at);
    if (get_le32(data.data() + at + 4) != ~body || body < kRecordOverhead ||
        body > data.size() - at - kFrameLengthSize)
        return false;
    return std::memcmp(data.data() + at + kFrameLengthSize, image.data(), kRecordIdentitySize) == 0;
}

// Whether a record that doesn't open may be a cut write: zeros where its end, or a piece of it
// (a sector, a page), never reached the disk. One without them is damage or another key's.
bool may_be_cut(std::span<const std::uint8_t> frame) {
    constexpr std::size_t kZeroPiece = 16;
    if (frame.empty() || frame.back() == 0) return true;
    std::size_t run = 0;
    for (const std::uint8_t b : frame) {
        run = b == 0 ? run + 1 : 0;
        if (run >= kZeroPiece) return true;
    }
    return false;
}

// Whether a whole frame of `image`'s records starts anywhere after `from`: a torn append is
// the journal's last write, so nothing of this image comes after it.
bool frame_of_image_after(const ImageIdentity& image, std::span<const std::uint8_t> data,
                          std::size_t from) {
    for (std::size_t at = from + 1; at < data.size(); ++at)
        if (frame_of_image_at(image, data, at)) return true;
    return false;
}

}  // namespace

Result<JournalContents> open_journal(std::span<const std::uint8_t, 32> key,
                                     const ImageIdentity& image, JournalBytes bytes,
                                     const fs::path& path) {
    JournalContents out;
    out.file = std::move(bytes);
    const std::span<std::uint8_t> data = out.file.span();
    if (!sodium_ready()) return fail("Stored data couldn't be decrypted");
    std::size_t at = 0;
    std::uint64_t seq = 1;
    // A journal from before the header starts with a record's length, which is never as large
    // as the magic reads.
    const auto header = journal_header();
    const std::size_t magic = std::min<std::size_t>(4, data.size());
    if (magic > 0 && std::memcmp(data.data(), header.data(), magic) == 0) {
        // The header goes to disk with the first record: a write of it that was cut leaves it
        // short, or zeros where its version was to go.
        const std::uint32_t version =
            data.size() < kJournalHeaderSize ? 0 : get_le32(data.data() + 4);
        // A cut write has nothing whole after the header; a whole record of this image after
        // a zeroed version is damage (a sector of zeros over the file's start).
        if (version == 0) {
            if (frame_of_image_after(image, data, magic - 1)) return damaged_journal(path);
            return out;
        }
        if (version > kJournalVersion)
            return fail("Its journal " + shown_path(path.filename()) +
                        " was written by a newer Vantrel (format " + std::to_string(version) +
                        "), so nothing was changed");
        at = kJournalHeaderSize;
        out.length = at;
        out.version = version;
    }
    RecordTag previous{};
    Bytes spare;  // a record's ciphertext while it is decrypted in place
    while (at < data.size()) {
        const std::size_t rest = data.size() - at;
        const std::uint32_t body = rest >= kFrameLengthSize ? get_le32(data.data() + at) : 0;
        const bool framed = rest >= kFrameLengthSize && get_le32(data.data() + at + 4) == ~body &&
                            body >= kRecordOverhead &&
                            body <= kRecordOverhead + kJournalRecordLimit &&
                            body <= rest - kFrameLengthSize;
        // The first record says whose journal this is: one that opens as another image's (left
        // from an older image by a whole save that ended before its journal was removed) is
        // none of this image's, unless a record of this image comes after it.
        if (framed && seq == 1 &&
            std::memcmp(data.data() + at + kFrameLengthSize, image.data(), kRecordIdentitySize) !=
                0) {
            const auto frame = data.subspan(at + kFrameLengthSize, body);
            ImageIdentity claimed{};
            std::memcpy(claimed.data(), frame.data(), kRecordIdentitySize);
            if (open_record(key, out.version, claimed, 1, RecordTag{}, frame,
                            /*in_place=*/false)) {
                if (frame_of_image_after(image, data, at)) return damaged_journal(path);
                out.follows = false;
                return out;
            }
        }
        std::optional<std::span<const std::uint8_t>> plain;
        if (framed)
            plain =
                open_record(key, out.version, image, seq, previous,
                            data.subspan(at + kFrameLengthSize, body), /*in_place=*/true, &spare);
        if (!plain) {
            // A save is done only once its append is flushed, so what follows the last record
            // that opens is a torn append (a length that reached the disk before its data, a
            // page lost and a later one written, zeros), unless a whole record of this image
            // comes after it: then a record in the middle is damaged or was put there.
            if (frame_of_image_after(image, data, at)) return damaged_journal(path);
            // A whole record of this image that can't be a cut write is refused as well, the
            // journal's only or last one too.
            if (framed && frame_of_image_at(image, data, at) &&
                !may_be_cut(data.subspan(at, kFrameLengthSize + body)))
                return damaged_journal(path);
            break;
        }
        out.payloads.push_back(*plain);
        previous = tag_of(data.subspan(at + kFrameLengthSize, body));
        out.last_tag = previous;
        at += kFrameLengthSize + body;
        out.length = at;
        ++seq;
    }
    return out;
}

JournalBytes::JournalBytes(std::size_t size)
    : data_(size == 0 ? nullptr : new std::uint8_t[size]), size_(size) {}

JournalBytes::JournalBytes(std::span<const std::uint8_t> copy) : JournalBytes(copy.size()) {
    if (!copy.empty()) std::memcpy(data_.get(), copy.data(), copy.size());
}

JournalBytes::~JournalBytes() {
    if (data_) secure_zero(data_.get(), size_);
}

JournalBytes::JournalBytes(JournalBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

JournalBytes& JournalBytes::operator=(JournalBytes&& other) noexcept {
    if (this == &other) return *this;
    if (data_) secure_zero(data_.get(), size_);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

void JournalBytes::shrink(std::size_t size) noexcept {
    if (size >= size_) return;
    secure_zero(data_.get() + size, size_ - size);
    size_ = size;
}

Result<std::optional<JournalBytes>> read_journal_file(const fs::path& path) {
    JournalBytes bytes;
    bool placed = false;
    const auto read = VANTREL_TRY_VALUE(
        read_file_into(path, kJournalFileLimit, {}, [&](std::size_t size) -> std::uint8_t* {
            try {
                bytes = JournalBytes(size);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            placed = true;
            return bytes.span().data();
        }));
    if (!read) return std::optional<JournalBytes>{};
    if (!placed) return std::optional<JournalBytes>(JournalBytes{});
    bytes.shrink(static_cast<std::size_t>(*read));
    return std::optional<JournalBytes>(std::move(bytes));
}

Result<JournalContents> read_journal(Storage& storage, const fs::path& path,
                                     const ImageIdentity& image) {
    auto data = VANTREL_TRY_VALUE(read_journal_file(path));
    if (!data) return JournalContents{};
    const std::optional<Key32> key = storage.copy_key();
    if (!key) return fail(kStorageLockedText);
    return open_journal(key->span(), image, std::move(*data), path);
}

Result<Bytes> reseal_journal(std::span<const std::uint8_t, 32> key, const ImageIdentity& image,
                             const JournalContents& contents) {
    const auto header = journal_header();
    Bytes out(header.begin(), header.end());
    std::uint64_t seq = 1;
    RecordTag previous{};
    for (const auto& payload : contents.payloads) {
        const Bytes frame =
            VANTREL_TRY_VALUE(seal_journal_record(key, image, seq++, previous, payload));
        previous = tag_of(frame);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

}  // namespace vantrel::vault
