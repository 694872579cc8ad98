// The age file format, version 1, with one passphrase (scrypt) recipient, in its plain (not
// armoured) form: written on libsodium because the program needs only this one recipient type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::backup {

// The work factor (log2 of scrypt's N) that files are encrypted with.
inline constexpr int kAgeWorkFactor = 18;
// The largest work factor a file may ask for when it is opened: 2^22 takes 4 GiB of memory,
// and a file could otherwise demand any amount.
inline constexpr int kAgeMaxWorkFactor = 22;
// The first bytes of every age file.
inline constexpr std::string_view kAgeVersionLine = "age-encryption.org/v1";

Result<Bytes> age_encrypt(std::span<const std::uint8_t> plaintext, std::string_view passphrase,
                          int work_factor = kAgeWorkFactor);

// Decrypts a whole age file held in memory. Failures: "Not a readable encrypted backup: ..."
// (the header can't be read, or asks for too much work), "Wrong passphrase" (also for a file
// encrypted to something other than a passphrase), or "The encrypted backup is damaged or cut
// short" (the payload).
Result<SecureBytes> age_decrypt(std::span<const std::uint8_t> file, std::string_view passphrase);

}  // namespace vantrel::backup
