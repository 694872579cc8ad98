// The command pipe's server: a Unix socket in the user's own runtime folder that admits only
// processes of the same user. Each connection carries one request line; the request handler's
// line replies are written as they come, then one done reply, then the connection closes. A
// client that hangs up cancels its request. A failed accept (no descriptor left, say) is tried
// again after a pause; open connections are bounded, and one that sends no request line in
// time is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pipe/protocol.h"
#include "platform/command_socket.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::pipe {

// One call per request, possibly from several connections at once. It sends its lines through
// the sender and, when its result (the done reply's "ok") is there, holds no sender any more.
using RequestHandler = std::function<runtime::Task<bool>(Request, ReplySender)>;

// Admits a connection by its socket descriptor.
using PeerCheck = std::function<bool(int fd)>;
// The process at the other end runs as this process's user.
bool same_user_peer(int fd);

// "Another Vantrel is already running (the app, or headless mode)".
Error already_running_error();

struct PipeTiming {
    // The pause after a failed accept, doubled after each further failure up to the longest.
    std::chrono::milliseconds accept_pause{100};
    std::chrono::milliseconds accept_pause_longest{5000};
    // A connection whose request line hasn't come by then is closed without a reply.
    std::chrono::seconds request_line{30};
    // A client that has fallen behind reading its replies gets this long to take what is
    // queued and the line that says why; then its connection is closed.
    std::chrono::seconds fallen_behind{5};
};

// Connections served at once; one more is told so and closed.
inline constexpr std::size_t kMaxPipeConnections = 64;

struct PipeServerOptions {
    platform::CommandSocketPlace place;
    PeerCheck admit = same_user_peer;
    // None: the shared runtime's.
    std::shared_ptr<runtime::Clock> clock = nullptr;
    PipeTiming timing = {};
    std::size_t max_connections = kMaxPipeConnections;
};

// The line a connection over the bound gets.
std::string too_many_connections_text(std::size_t max_connections);

class PipeListener;

// Takes the socket's lock (a second server fails with `already_running_error`), replaces a
// socket file left by an ended server and listens.
Result<std::shared_ptr<PipeListener>> open_pipe_listener(runtime::Executor executor,
                                                         PipeServerOptions options);
// Serves connections until accepting fails; the result is the error that ended it.
runtime::Task<Error> serve_pipe(std::shared_ptr<PipeListener> listener, RequestHandler handler);

// Stops accepting, from any thread: serve_pipe then ends with "Operation canceled".
// Connections already accepted are served to their end.
void close_pipe_listener(const std::shared_ptr<PipeListener>& listener);

// Opens the listener at the user's place and serves it in a task of its own; a failure to
// open, or the server's end, is logged as "vantrel command access: {error}". Returns once the
// socket listens (or could not).
void spawn_ipc_server(runtime::Executor executor, RequestHandler handler,
                      std::optional<PipeServerOptions> options = std::nullopt);

}  // namespace vantrel::pipe
