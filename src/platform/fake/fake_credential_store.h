// An in-memory credential store for tests, with switches for the ways a real one fails.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace vantrel::platform {

class FakeCredentialStore : public CredentialStore {
  public:
    Status set_secret(const std::string& service, const std::string& user,
                      std::span<const std::uint8_t> secret) override;
    Result<SecureBytes> read_secret(const std::string& service, const std::string& user) override;
    Status delete_secret(const std::string& service, const std::string& user) override;

    // No service answers: every call fails.
    void set_unavailable(bool on);
    // Stores accept but keep only the first `n` bytes of each secret (an unfaithful store).
    void set_truncate_to(std::optional<std::size_t> n);
    // Deletes fail while the entries stay (a store that refuses to remove).
    void set_refuse_deletes(bool on);
    // The stored secret, if any; for checks.
    std::optional<SecureBytes> secret(const std::string& service, const std::string& user) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, SecureBytes> entries_;
    bool unavailable_ = false;
    std::optional<std::size_t> truncate_to_;
    bool refuse_deletes_ = false;
};

}  // namespace vantrel::platform
