// Opening the byte link to a radio, and the TCP link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/connect_target.h"
#include "link/link_item.h"
#include "link/link_timing.h"
#include "link/serial_link.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::link {

// Looks up a host name: its addresses as numeric text ("192.0.2.7", "::1"), in the order to
// try, or an error for the user. Blocking; it runs on a thread of its own, so a lookup that
// outlives the connect limit is left to finish there and holds nothing of the link.
using NameLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct LinkOptions {
    LinkTiming timing;
    // The clock of the time limits and pauses; the shared runtime's when null.
    runtime::Clock* clock = nullptr;
    // The system's name lookup when empty.
    NameLookup lookup;
};

// The link for `target`, its reader and writer already running, or an error for the user.
runtime::Task<Result<LinkHandle>> open_link(ConnectTarget target, LinkOptions options = {});

// The TCP link: no-delay, a reader and a writer task on the caller's executor.
runtime::Task<Result<LinkHandle>> open_tcp_link(std::string host, std::uint16_t port,
                                                LinkOptions options = {});

}  // namespace vantrel::link
