// What the pipe's server and client do on a connected socket (only their .cpp files include
// this): whole writes, and noticing that the other end has gone.
#pragma once

#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "runtime/task.h"

namespace vantrel::pipe {

using Socket = boost::asio::local::stream_protocol::socket;

// Writes all of `text` (held by the task, which starts later); false when the write failed.
runtime::Task<bool> write_text(Socket& socket, std::string text);

// Completes when the other end has closed the connection (or reading from it failed). Bytes
// that come meanwhile are dropped; a peer that only shut down its writing side still counts
// as present.
runtime::Task<void> wait_hang_up(Socket& socket);

}  // namespace vantrel::pipe
