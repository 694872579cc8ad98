// Every duration of the request machinery, with the values the program runs with; tests run
// them on the manual clock.
#pragma once

#include <chrono>

namespace vantrel::radio {

using namespace std::chrono_literals;

struct RequestTiming {
    // One request per rate-limited port within this window, for the whole radio.
    std::chrono::seconds rate_window = 30s;
    // How long an admin request waits for the own radio's reply.
    std::chrono::seconds own_reply = 8s;
    // How long an admin request waits for a remote node's acknowledgement or reply.
    std::chrono::seconds remote_reply = 45s;
    // A remote node's admin session passkey is used this long after it arrived.
    std::chrono::seconds passkey_fresh = 240s;
};

inline constexpr RequestTiming kRequestTiming{};

}  // namespace vantrel::radio
