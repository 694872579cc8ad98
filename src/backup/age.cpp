/*
 * Encrypts and decrypts backups in the age format with a passphrase as the only recipient. scrypt
 * turns the passphrase into a wrap key, which encrypts a random file key. From the file key HKDF
 * derives one key for the header's MAC and another, salted with the payload nonce, for the
 * payload, which is cut into 64 KiB chunks with a tag each. Decryption goes the same way: it
 * parses the header, unwraps the file key, verifies the MAC and only then opens the chunks.
 */
#include "backup/age.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/error_texts.h"
#include "vault/sodium_ready.h"

namespace vantrel::backup {

namespace {

constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_IETF_ABYTES;
// This nonce is the HKDF salt of the payload key; the 12-byte nonces of the cipher come from
// chunk_nonce.
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kMacSize = crypto_auth_hmacsha256_BYTES;
constexpr std::size_t kBodyLineSize = 64;
// Our header is about 150 bytes; one with many recipients is refused long before this.
constexpr std::size_t kMaxHeaderSize = 16 * 1024;
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";

using Key = std::array<std::uint8_t, kKeySize>;

// Key material on the stack, zeroed when it goes out of scope.
template <std::size_t N>
struct Secret {
    std::array<std::uint8_t, N> bytes{};
    ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

Error header_error(std::string_view why) {
    return unreadable_encrypted_backup(why);
}
Error payload_error(std::string_view cause) {
    return fail("The encrypted backup is damaged or cut short", std::string(cause));
}

// Standard base64 without padding, as the format writes it.
std::string b64(std::span<const std::uint8_t> bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Canonical unpadded base64 of exactly `size` bytes.
bool b64_exact(std::string_view text, std::size_t size, std::uint8_t* out) {
    if (text.find('=') != std::string_view::npos) return false;
    // Rounds up to the unpadded length: 16 bytes take 22 characters, 32 bytes take 43.
    if (text.size() != (size * 4 + 2) / 3) return false;
    std::vector<std::uint8_t> bytes;
    if (base64::decode(text, base64::Alphabet::Standard, bytes).kind != base64::Fault::None)
        return false;
    // `out` is written only after this check, so a caller's fixed array is filled completely or
    // left alone.
    if (bytes.size() != size) return false;
    std::copy(bytes.begin(), bytes.end(), out);
    sodium_memzero(bytes.data(), bytes.size());
    return true;
}

// HMAC-SHA-256 over the two parts as if they were joined, written as 32 bytes; the second may be
// empty.
void hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
          std::span<const std::uint8_t> b, std::uint8_t* out) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, a.data(), a.size());
    crypto_auth_hmacsha256_update(&state, b.data(), b.size());
    crypto_auth_hmacsha256_final(&state, out);
    sodium_memzero(&state, sizeof state);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA-256 for one 32-byte output block. An empty salt is the hash length of zeros.
void hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
          std::string_view info, std::uint8_t* out) {
    Secret<kKeySize> prk;
    const Key zeros{};
    // The extract step: the salt is the HMAC key and the input key material is the message.
    hmac(salt.empty() ? std::span<const std::uint8_t>(zeros) : salt, ikm, {}, prk.data());
    // The expand step needs one round for 32 bytes: the info text followed by the counter byte 1.
    const std::uint8_t counter = 1;
    hmac(prk.bytes, as_bytes(info), std::span(&counter, 1), out);
}

Status scrypt_key(std::string_view passphrase, std::span<const std::uint8_t> salt, int work_factor,
                  std::uint8_t* out) {
    // scrypt's salt is the label followed by the file's 16 random bytes, so both sides must join
    // them in this order.
    std::vector<std::uint8_t> full_salt(kScryptLabel.begin(), kScryptLabel.end());
    full_salt.insert(full_salt.end(), salt.begin(), salt.end());
    // The cost is 2 to the power of work_factor with a block size of 8, which takes about 1 KiB
    // times that cost: factor 15 needs 32 MiB, and each step up doubles it. Both callers check the
    // factor against kAgeMaxWorkFactor first.
    if (crypto_pwhash_scryptsalsa208sha256_ll(
            reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size(),
            full_salt.data(), full_salt.size(), std::uint64_t{1} << work_factor, 8, 1, out,
            kKeySize) != 0)
        return fail("There wasn't enough memory to derive the key from the passphrase",
                    "scrypt failed");
    return {};
}

// The nonce of payload chunk `counter`: an 11-byte big-endian counter and the last-chunk flag.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
    std::array<std::uint8_t, 12> nonce{};
    // The lowest byte lands at index 10 and bytes 0 to 2 stay zero: counter 258 puts 1 at index 9
    // and 2 at index 10.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    // A file cut off after a full chunk fails to authenticate, because that chunk was sealed with
    // flag 0 and is now opened with 1.
    nonce[11] = last ? 1 : 0;
    return nonce;
}

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The arguments, like the MAC in Header, are views into the text given to parse_header, which must
// outlive them. The body is a copy because its lines are joined.
struct Stanza {
    std::vector<std::string_view> args;  // the type first
    std::string body;                    // base64 text, lines joined
};

struct Header {
    std::vector<Stanza> stanzas;
    std::size_t mac_input_size = 0;  // the header up to and including "---"
    std::string_view mac;
    std::size_t payload_offset = 0;
};

// Reads the header's lines; every read stays within the first kMaxHeaderSize bytes.
Result<Header> parse_header(std::string_view file) {
    // The second substr would throw if it started past the end; it runs only once the whole
    // version line has matched, so the file is long enough.
    if (file.substr(0, kAgeVersionLine.size()) != kAgeVersionLine ||
        file.substr(kAgeVersionLine.size(), 1) != "\n")
        return header_error("it doesn't begin with the age version line");
    const std::string_view head = file.substr(0, kMaxHeaderSize);
    std::size_t pos = kAgeVersionLine.size() + 1;
    // Gives the line without its newline and moves `pos` behind it. False means no newline is left
    // in `head`, whether the file ended or the size limit was reached.
    auto next_line = [&](std::string_view& line) {
        const std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) return false;
        line = head.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    Header header;
    std::string_view line;
    for (;;) {
        const std::size_t line_start = pos;
        if (!next_line(line)) return header_error("its header is cut short or too long");
        if (line.substr(0, 3) == "---") {
            if (line.size() < 4 || line[3] != ' ') return header_error("its MAC line is malformed");
            // Stops behind the three dashes, since the MAC can't cover its own text; age_encrypt
            // computes it over the same span.
            header.mac_input_size = line_start + 3;
            header.mac = line.substr(4);
            header.payload_offset = pos;
            break;
        }
        if (line.substr(0, 3) != "-> ") return header_error("a header line is malformed");
        Stanza stanza;
        std::string_view rest = line.substr(3);
        // Splits at single spaces: "scrypt SALT 15" gives three arguments. A doubled or trailing
        // space gives an empty one and is refused.
        for (;;) {
            const std::size_t space = rest.find(' ');
            const std::string_view arg = rest.substr(0, space);
            if (arg.empty()) return header_error("a recipient line has an empty argument");
            for (char c : arg)
                if (c < 0x21 || c > 0x7e)
                    return header_error("a recipient line holds a character it may not");
            stanza.args.push_back(arg);
            if (space == std::string_view::npos) break;
            rest = rest.substr(space + 1);
        }
        // The first line under 64 characters ends the body, so a body of exactly 64 characters
        // must be followed by an empty line.
        for (;;) {
            if (!next_line(line)) return header_error("its header is cut short or too long");
            if (line.size() > kBodyLineSize)
                return header_error("a recipient body line is too long");
            for (char c : line)
                if (!is_b64_char(c)) return header_error("a recipient body isn't base64");
            stanza.body += line;
            if (line.size() < kBodyLineSize) break;
        }
        header.stanzas.push_back(std::move(stanza));
    }
    if (header.stanzas.empty()) return header_error("it names no recipient");
    return header;
}

// A decimal work factor without leading zeros, from 1 up.
std::optional<int> parse_work_factor(std::string_view text) {
    // Two digits at most keep the value between 1 and 99; "0", "07" and "100" are refused. The
    // caller still has to compare it with kAgeMaxWorkFactor.
    if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

// Builds the file from front to back. The file key, salt and payload nonce are drawn anew on each
// call, so the same plaintext and passphrase give different output.
Result<Bytes> age_encrypt(std::span<const std::uint8_t> plaintext, std::string_view passphrase,
                          int work_factor) {
    if (!vault::sodium_ready()) return fail("The encryption library couldn't be started");
    if (work_factor < 1 || work_factor > kAgeMaxWorkFactor)
        return fail("The passphrase work factor must be between 1 and " +
                    std::to_string(kAgeMaxWorkFactor));
    Secret<kFileKeySize> file_key;
    randombytes_buf(file_key.data(), file_key.size());
    std::array<std::uint8_t, kSaltSize> salt{};
    randombytes_buf(salt.data(), salt.size());

    Secret<kKeySize> wrap_key;
    VANTREL_TRY(scrypt_key(passphrase, salt, work_factor, wrap_key.data()));
    std::array<std::uint8_t, kFileKeySize + kTagSize> body{};
    // The nonce can be constant because the wrap key, derived with a fresh random salt, encrypts
    // this one file key and nothing else.
    const std::array<std::uint8_t, 12> zero_nonce{};
    crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), nullptr, file_key.data(),
                                              file_key.size(), nullptr, 0, nullptr,
                                              zero_nonce.data(), wrap_key.data());

    std::string header(kAgeVersionLine);
    header += "\n-> scrypt ";
    header += b64(salt);
    header += ' ';
    header += std::to_string(work_factor);
    header += '\n';
    // The wrapped key is 16 + 16 = 32 bytes, or 43 characters, so its single line is short enough
    // to end the body.
    header += b64(body);
    header += "\n---";
    Secret<kKeySize> mac_key;
    hkdf(file_key.bytes, {}, "header", mac_key.data());
    std::array<std::uint8_t, kMacSize> mac{};
    // Computed while the header ends in "---"; the space and the MAC itself are added afterwards.
    hmac(mac_key.bytes, as_bytes(header), {}, mac.data());
    header += " " + b64(mac) + "\n";

    std::array<std::uint8_t, kNonceSize> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    Secret<kKeySize> payload_key;
    hkdf(file_key.bytes, nonce, "payload", payload_key.data());

    // An empty plaintext still gets one chunk, a bare tag, so that there is a last chunk to
    // authenticate. 65536 bytes make one chunk, 65537 make two.
    const std::size_t chunks =
        plaintext.empty() ? 1 : (plaintext.size() + kChunkSize - 1) / kChunkSize;
    Bytes out;
    // This sum is the final size, so the resizes in the loop don't reallocate.
    out.reserve(header.size() + kNonceSize + plaintext.size() + chunks * kTagSize);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto part = plaintext.subspan(
            i * kChunkSize, std::min(kChunkSize, plaintext.size() - i * kChunkSize));
        const auto chunk_iv = chunk_nonce(i, i + 1 == chunks);
        const std::size_t at = out.size();
        out.resize(at + part.size() + kTagSize);
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, nullptr, part.data(),
                                                  part.size(), nullptr, 0, nullptr, chunk_iv.data(),
                                                  payload_key.data());
    }
    return out;
}

// The header's fields are checked before the costly scrypt run. Plaintext is returned only when
// every chunk has authenticated; on an error the part decrypted so far is dropped.
Result<SecureBytes> age_decrypt(std::span<const std::uint8_t> file, std::string_view passphrase) {
    if (!vault::sodium_ready()) return fail("The encryption library couldn't be started");
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    auto header = VANTREL_TRY_VALUE(parse_header(text));

    const Stanza* scrypt = nullptr;
    // args[0] exists in every stanza, as parse_header refuses an empty argument.
    for (const Stanza& s : header.stanzas)
        if (s.args[0] == "scrypt") scrypt = &s;
    // A file meant only for other kinds of recipient gets the same answer as a wrong passphrase,
    // since no passphrase opens it.
    if (!scrypt) return wrong_passphrase();
    if (header.stanzas.size() != 1)
        return header_error("a passphrase recipient must be its only recipient");
    if (scrypt->args.size() != 3) return header_error("its passphrase recipient is malformed");
    std::array<std::uint8_t, kSaltSize> salt{};
    if (!b64_exact(scrypt->args[1], kSaltSize, salt.data()))
        return header_error("its passphrase salt is malformed");
    const auto work_factor = parse_work_factor(scrypt->args[2]);
    if (!work_factor) return header_error("its passphrase work factor is malformed");
    // The file names its own work factor, so it is held to the limit before scrypt spends memory
    // and time on it.
    if (*work_factor > kAgeMaxWorkFactor)
        return header_error("it asks for a passphrase work factor of " +
                            std::to_string(*work_factor) + ", above the limit of " +
                            std::to_string(kAgeMaxWorkFactor));
    std::array<std::uint8_t, kFileKeySize + kTagSize> body{};
    if (!b64_exact(scrypt->body, body.size(), body.data()))
        return header_error("its passphrase recipient body is malformed");
    std::array<std::uint8_t, kMacSize> mac{};
    // Only decoded here; it can't be verified before the file key is known.
    if (!b64_exact(header.mac, kMacSize, mac.data())) return header_error("its MAC is malformed");

    Secret<kKeySize> wrap_key;
    VANTREL_TRY(scrypt_key(passphrase, salt, *work_factor, wrap_key.data()));
    Secret<kFileKeySize> file_key;
    const std::array<std::uint8_t, 12> zero_nonce{};
    // A failed tag means that the wrap key doesn't fit the body. A changed salt, work factor or
    // body looks the same as a wrong passphrase here.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), nullptr, nullptr, body.data(),
                                                  body.size(), nullptr, 0, zero_nonce.data(),
                                                  wrap_key.data()) != 0)
        return wrong_passphrase();

    Secret<kKeySize> mac_key;
    hkdf(file_key.bytes, {}, "header", mac_key.data());
    std::array<std::uint8_t, kMacSize> expected{};
    // Runs over the header bytes as they stand in the file, not over the parsed fields, so a
    // change anywhere in them shows.
    hmac(mac_key.bytes, file.first(header.mac_input_size), {}, expected.data());
    // sodium_memcmp takes the same time wherever the bytes differ, unlike memcmp.
    if (sodium_memcmp(expected.data(), mac.data(), kMacSize) != 0)
        return header_error("its header has been changed");

    auto rest = file.subspan(header.payload_offset);
    if (rest.size() < kNonceSize) return payload_error("no payload nonce");
    Secret<kKeySize> payload_key;
    hkdf(file_key.bytes, rest.first(kNonceSize), "payload", payload_key.data());
    rest = rest.subspan(kNonceSize);

    SecureBytes plain;
    // The encrypted size is more than the plaintext needs, so growing never moves decrypted data
    // to another buffer.
    plain.reserve(rest.size());
    // A full chunk followed by nothing is the last one: the format never ends on an empty
    // chunk after a full one.
    for (std::uint64_t counter = 0;; ++counter) {
        // 65552 remaining bytes are one full chunk with its tag, and the last; 65553 mean that
        // another chunk follows.
        const bool last = rest.size() <= kChunkSize + kTagSize;
        const std::size_t size = last ? rest.size() : kChunkSize + kTagSize;
        if (size < kTagSize) return payload_error("a chunk is shorter than its tag");
        // Only the first chunk may be empty, which is how an empty plaintext is stored.
        if (last && size == kTagSize && counter != 0)
            return payload_error("an empty last chunk after others");
        // The counter ties each chunk to its place, so swapped, repeated or missing chunks fail to
        // authenticate.
        const auto chunk_iv = chunk_nonce(counter, last);
        const std::size_t at = plain.size();
        plain.resize(at + size - kTagSize);
        if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data() + at, nullptr, nullptr,
                                                      rest.data(), size, nullptr, 0,
                                                      chunk_iv.data(), payload_key.data()) != 0)
            return payload_error("a chunk doesn't authenticate");
        rest = rest.subspan(size);
        if (last) break;
    }
    return plain;
}

}  // namespace vantrel::backup
