// Every duration of the connection and the session, with the values the program runs with;
// tests shorten nothing but run them on the manual clock.
#pragma once

#include <chrono>

namespace vantrel::radio {

using namespace std::chrono_literals;

struct SessionTiming {
    // The pause at the end of the disconnect step, connected or not. A connection being ended
    // lives through it, so its link writes the goodbye and what was queued before it.
    std::chrono::milliseconds disconnect_pause = 150ms;
    // After that pause, how much longer an ended connection's link may take to write what is
    // still queued (a slow serial line) before its session is stopped all the same.
    std::chrono::milliseconds disconnect_drain = 2s;
    // How long the supervisor keeps trying to reopen a lost link, from the loss.
    std::chrono::milliseconds reconnect_window = 60s;
    // The pause before each reopen attempt.
    std::chrono::milliseconds reconnect_pause = 2s;
    // The first heartbeat goes out one period after the session task starts.
    std::chrono::milliseconds heartbeat_period = 60s;
    // The first check runs at once.
    std::chrono::milliseconds check_period = 1s;
    // The configuration request is sent once more at the first check after this.
    std::chrono::milliseconds resend_after = 10s;
    // A radio that has sent nothing decodable is given up at the first check after this.
    std::chrono::milliseconds give_up_after = 20s;
    // At the program's end, how long its end waits for the connection to wind up (a connect
    // under way first: opening a link may take its own time limit).
    std::chrono::milliseconds end_limit = 10s;
};

}  // namespace vantrel::radio
