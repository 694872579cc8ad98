// The command pipe's server: a Unix socket in the user's own runtime folder that admits only
// processes of the same user. Each connection carries one request line; the request handler's
// line replies are written as they come, then one done reply, then the connection closes. A
// client that hangs up cancels its request.
#pragma once

#include <functional>
#include <memory>

#include "pipe/protocol.h"
#include "platform/command_socket.h"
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

struct PipeServerOptions {
    platform::CommandSocketPlace place;
    PeerCheck admit = same_user_peer;
};

class PipeListener;

// Takes the socket's lock (a second server fails with `already_running_error`), replaces a
// socket file left by an ended server and listens.
Result<std::shared_ptr<PipeListener>> open_pipe_listener(runtime::Executor executor,
                                                         PipeServerOptions options);
// Serves connections until accepting fails; the result is the error that ended it.
runtime::Task<Error> serve_pipe(std::shared_ptr<PipeListener> listener, RequestHandler handler);

// Stops accepting: serve_pipe then ends with the acceptor's "Operation canceled". Connections
// already accepted are served to their end.
void close_pipe_listener(const std::shared_ptr<PipeListener>& listener);

// Opens the listener at the user's place and serves it in a task of its own; a failure to
// open, or the server's end, is logged as "vantrel command access: {error}". Returns once the
// socket listens (or could not).
void spawn_ipc_server(runtime::Executor executor, RequestHandler handler,
                      std::optional<PipeServerOptions> options = std::nullopt);

}  // namespace vantrel::pipe
