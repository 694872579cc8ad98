// Opening the byte link to a radio, and the TCP link.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "link/connect_target.h"
#include "link/link_item.h"
#include "link/serial_link.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::link {

struct LinkOptions {
    // One limit over the name resolution and every connection attempt.
    std::chrono::milliseconds tcp_connect_limit{8000};
    // How often a quiet TCP reader looks at the stop flag.
    std::chrono::milliseconds tcp_stop_poll{250};
    SerialLinkTiming serial;
    // The clock of the time limits; the shared runtime's when null.
    runtime::Clock* clock = nullptr;
};

// The link for `target`, its reader and writer already running, or an error for the user.
runtime::Task<Result<LinkHandle>> open_link(ConnectTarget target, LinkOptions options = {});

// The TCP link: no-delay, a reader and a writer task on the caller's executor.
runtime::Task<Result<LinkHandle>> open_tcp_link(std::string host, std::uint16_t port,
                                                LinkOptions options = {});

}  // namespace vantrel::link
