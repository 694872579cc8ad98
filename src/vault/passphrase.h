// Passphrase mode: the data key wrapped under a key derived from the user's passphrase, unlock,
// and the re-key that re-seals every sealed file under a fresh data key, safe against a crash
// at any point. These calls are slow (each derivation takes 64 MiB and noticeable time): run
// them off the event threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "vault/storage.h"

namespace vantrel::vault {

// Argon2id (version 0x13), one lane, 32-byte output; by default 64 MiB and 3 passes.
Result<Key32> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                    std::span<const std::uint8_t> salt,
                                    const PassphraseCost& cost = {});
std::array<std::uint8_t, 16> random_salt_16();

// True when `passphrase` unwraps the stored wrapped key; changes nothing.
bool verify_passphrase(Storage& storage, std::string_view passphrase);
// A passphrase switches to (or re-wraps in) passphrase mode; none goes back to keyring mode.
Status set_storage_passphrase(Storage& storage, std::optional<std::string_view> passphrase);
// Loads the data key from the wrapped copy and completes an interrupted re-key.
Status unlock_storage(Storage& storage, std::string_view passphrase);
// Re-seals every sealed file under a new data key and commits it. In passphrase mode the
// passphrase is required. The files of `left_out` (what a wipe couldn't remove) and their
// journals stay sealed under the old key, which is gone afterwards. A journal of an older image
// that can't be removed stays too: its removal's failure goes to `stayed`, or without it fails
// the re-key once the rest is done.
Status storage_rekey(Storage& storage, std::optional<std::string_view> passphrase,
                     std::span<const std::filesystem::path> left_out = {},
                     std::vector<Error>* stayed = nullptr);

Error undecryptable_file_error(const std::filesystem::path& path);

// Bounds of a passphrase from outside. One being chosen (a new storage passphrase, one that
// seals a backup) has at most kMaxNewPassphraseBytes and no character that breaks_line names;
// one being checked against a stored one has at most kMaxPassphraseBytes and is otherwise
// taken as it comes, so that every passphrase chosen before still opens what it sealed.
inline constexpr std::size_t kMaxNewPassphraseBytes = 1024;
inline constexpr std::size_t kMaxPassphraseBytes = 64 * 1024;
enum class PassphraseUse { check, choose };
Status passphrase_fault(std::string_view passphrase, PassphraseUse use);

}  // namespace vantrel::vault
