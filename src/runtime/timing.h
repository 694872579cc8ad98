// Every duration the core waits for, in one place, so tests can shorten or step them.
#pragma once

#include <chrono>

namespace vantrel::runtime {

using namespace std::chrono_literals;

struct Timing {
    std::chrono::milliseconds discovery_interval = 1s;
    std::chrono::milliseconds logbook_interval = 5s;
    std::chrono::milliseconds engine_interval = 5s;
    std::chrono::milliseconds store_save_interval = 2s;
    std::chrono::milliseconds reconnect_interval = 2s;
    std::chrono::milliseconds reconnect_window = 60s;
    std::chrono::milliseconds heartbeat_interval = 60s;
    std::chrono::milliseconds session_check_interval = 1s;
};

}  // namespace vantrel::runtime
