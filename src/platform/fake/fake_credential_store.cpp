/*
 * Keeps secrets in a map keyed by service and user, so a test can run without the desktop's store.
 * One mutex guards the entries and the failure switches, so a switch set on one thread holds for
 * calls that start later on another. The three store calls look at the switches first, while
 * secret() reads the map directly.
 */
#include "platform/fake/fake_credential_store.h"

#include <algorithm>

namespace vantrel::platform {

namespace {
const char kUnavailable[] = "The credential store isn't available";
}

Status FakeCredentialStore::set_secret(const std::string& service, const std::string& user,
                                       std::span<const std::uint8_t> secret) {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(kUnavailable);
    // Without a limit the whole secret is kept. With a limit of 4, a 32-byte secret keeps 4 bytes
    // and a 3-byte one all 3; the caller gets success either way.
    const std::size_t n = std::min(secret.size(), truncate_to_.value_or(secret.size()));
    entries_[{service, user}] =
        SecureBytes(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
}

Result<SecureBytes> FakeCredentialStore::read_secret(const std::string& service,
                                                     const std::string& user) {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(kUnavailable);
    const auto it = entries_.find({service, user});
    if (it == entries_.end()) return fail("No matching entry found in the credential store");
    return it->second;
}

Status FakeCredentialStore::delete_secret(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(kUnavailable);
    // Checked before the lookup, so a missing entry gives this error too.
    if (refuse_deletes_) return fail("The credential store refused to delete the entry");
    if (entries_.erase({service, user}) == 0)
        return fail("No matching entry found in the credential store");
    return {};
}

void FakeCredentialStore::set_unavailable(bool on) {
    std::lock_guard lock(mutex_);
    unavailable_ = on;
}

void FakeCredentialStore::set_refuse_deletes(bool on) {
    std::lock_guard lock(mutex_);
    refuse_deletes_ = on;
}

void FakeCredentialStore::set_truncate_to(std::optional<std::size_t> n) {
    std::lock_guard lock(mutex_);
    truncate_to_ = n;
}

std::optional<SecureBytes> FakeCredentialStore::secret(const std::string& service,
                                                       const std::string& user) const {
    // Works while the store is set unavailable, so a test can see what was left behind.
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vantrel::platform
