// The durations of the radio links, in one place so that tests can shorten or step them.
#pragma once

#include <chrono>

namespace vantrel::link {

struct LinkTiming {
    // One limit over the name lookup and every connection attempt of a TCP link.
    std::chrono::milliseconds tcp_connect_limit{8000};
    // How often a quiet TCP reader looks at the stop flag.
    std::chrono::milliseconds tcp_stop_poll{250};
    // Quiet pause after the serial wake-up bytes, before the first frame.
    std::chrono::milliseconds wake_gap{100};
    // Longest single serial read or write wait; the reader tests the stop flag at least this
    // often.
    std::chrono::milliseconds port_timeout{100};
};

}  // namespace vantrel::link
