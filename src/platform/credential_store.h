// The operating system's credential store: small secrets addressed by a service and a user name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::platform {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Creates or replaces the secret of the entry (service, user).
    virtual Status set_secret(const std::string& service, const std::string& user,
                              std::span<const std::uint8_t> secret) = 0;
    // The secret of the entry; a missing entry is an error.
    virtual Result<SecureBytes> read_secret(const std::string& service,
                                            const std::string& user) = 0;
    // Removes the entry; a missing entry is an error.
    virtual Status delete_secret(const std::string& service, const std::string& user) = 0;
};

// The desktop's credential store (the Secret Service on Linux). Each call gives up after a short
// time-out when no service answers, so a headless machine fails fast.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace vantrel::platform
