// Reaching a TCP service by host name or address: the name looked up on a thread of its own,
// then each address tried in turn. Include from .cpp files only (it brings in Asio's sockets).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "link/open_link.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::link {

// Connects `socket` to `host` at `port`: the host itself when it is an address, else each
// address `lookup` gives (the system's lookup when empty), the last failure being the error
// ("Couldn't connect to {host}:{port}: it refused the connection", ...); no-delay is set. No
// time limit of its own: callers race it with `with_deadline`.
runtime::Task<Status> connect_tcp_socket(boost::asio::ip::tcp::socket& socket, std::string host,
                                         std::uint16_t port, NameLookup lookup = {});

}  // namespace vantrel::link
