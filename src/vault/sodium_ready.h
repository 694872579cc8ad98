// libsodium's one-time start-up, done on first use from any thread.
#pragma once

#include <sodium.h>

namespace vantrel::vault {

inline bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace vantrel::vault
