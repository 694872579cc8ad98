#include "pipe/server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "pipe/socket_io.h"
#include "runtime/runtime.h"
#include "util/utf8.h"

namespace vantrel::pipe {

namespace asio = boost::asio;

namespace {

const log::Target lg{"vantrel_zozi_lib::app"};

}  // namespace

class PipeListener {
  public:
    PipeListener(runtime::Executor executor, PipeServerOptions options,
                 platform::CommandSocketLock lock)
        : options(std::move(options)), lock_(std::move(lock)), acceptor(executor) {}
    ~PipeListener() {
        boost::system::error_code ec;
        acceptor.close(ec);
        // The lock is still ours: the socket file is this server's.
        ::unlink(options.place.socket.c_str());
    }

    PipeServerOptions options;

  private:
    platform::CommandSocketLock lock_;

  public:
    asio::local::stream_protocol::acceptor acceptor;
};

bool same_user_peer(int fd) {
    const auto uid = platform::socket_peer_uid(fd);
    return uid && *uid == platform::current_uid();
}

Error already_running_error() {
    return fail("Another Vantrel is already running (the app, or headless mode)");
}

Result<std::shared_ptr<PipeListener>> open_pipe_listener(runtime::Executor executor,
                                                         PipeServerOptions options) {
    VANTREL_TRY(platform::prepare_command_folder(options.place.folder));
    auto lock = VANTREL_TRY_VALUE(
        platform::lock_command_socket(options.place, already_running_error().message));
    // Holding the lock, a socket file there is one an ended server left behind.
    ::unlink(options.place.socket.c_str());
    auto listener = std::make_shared<PipeListener>(executor, options, std::move(lock));
    boost::system::error_code ec;
    const asio::local::stream_protocol::endpoint endpoint(options.place.socket.string());
    listener->acceptor.open(endpoint.protocol(), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("Couldn't listen on " + options.place.socket.string() + ": " + ec.message());
    return listener;
}

void close_pipe_listener(const std::shared_ptr<PipeListener>& listener) {
    asio::post(listener->acceptor.get_executor(), [listener] {
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
    });
}

namespace {

enum class FirstLine { line, nothing, too_long };

// The request line: up to its line feed, or what came before the end of the stream.
runtime::Task<FirstLine> read_first_line(Socket& socket, std::string& line) {
    std::string buffer;
    char chunk[kReadBuffer];
    for (;;) {
        auto reading =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        buffer.append(chunk, n);
        if (auto taken = take_line(buffer)) {
            line = std::move(*taken);
            co_return line.size() > kMaxRequestLine ? FirstLine::too_long : FirstLine::line;
        }
        if (buffer.size() > kMaxRequestLine) co_return FirstLine::too_long;
        if (ec) {
            if (ec != asio::error::eof || buffer.empty()) co_return FirstLine::nothing;
            line = std::move(buffer);
            co_return FirstLine::line;
        }
    }
}

// Writes the queued replies in order until the queue is closed and drained; after a failed
// write it writes nothing more and sets `failed`.
runtime::Task<void> reply_writer(Socket& socket, ReplyQueue::Receiver& queue, bool& failed) {
    for (;;) {
        auto taking = queue.recv();
        auto reply = co_await std::move(taking);
        if (!reply) co_return;
        if (failed) continue;
        auto writing = write_text(socket, reply_line(*reply));
        failed = !co_await std::move(writing);
    }
}

// One connection, in a task of its own: the request's work and the reply writer run side by
// side, raced against the client's hang-up, which drops the work at its current wait.
runtime::Task<void> ipc_client_session(Socket socket, std::shared_ptr<const RequestHandler> handler) {
    std::string line;
    auto reading = read_first_line(socket, line);
    const FirstLine first = co_await std::move(reading);
    if (first == FirstLine::nothing) co_return;
    if (first == FirstLine::too_long) {
        auto writing = write_text(
            socket, reply_line({"error", "The request is longer than 1 MiB, so it wasn't run."}));
        co_await std::move(writing);
        co_return;
    }
    if (!utf8::valid(line)) {
        auto writing = write_text(
            socket, reply_line({"error", "The request isn't UTF-8 text, so it wasn't run."}));
        co_await std::move(writing);
        co_return;
    }
    auto request = read_request(line);
    if (!request) {
        auto writing = write_text(socket, reply_line({"error", request.message()}));
        co_await std::move(writing);
        co_return;
    }
    auto [sender, replies] = ReplyQueue::create();
    bool failed = false;
    using namespace asio::experimental::awaitable_operators;
    auto work = (*handler)(std::move(*request), std::move(sender));
    auto writing = reply_writer(socket, replies, failed);
    auto hang_up = wait_hang_up(socket);
    auto ended = co_await ((std::move(work) && std::move(writing)) || std::move(hang_up));
    if (ended.index() != 0 || failed) co_return;
    auto done = write_text(socket, done_line(std::get<0>(ended)));
    co_await std::move(done);
}

}  // namespace

runtime::Task<Error> serve_pipe(std::shared_ptr<PipeListener> listener, RequestHandler handler) {
    auto shared = std::make_shared<const RequestHandler>(std::move(handler));
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepting = listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [ec, socket] = co_await std::move(accepting);
        if (ec) co_return fail(ec.message());
        // Someone else's process is closed on without a word.
        if (!listener->options.admit(socket.native_handle())) continue;
        runtime::spawn(executor, ipc_client_session(std::move(socket), shared), "pipe client");
    }
}

namespace {

runtime::Task<void> serve_and_report(std::shared_ptr<PipeListener> listener,
                                     RequestHandler handler) {
    auto serving = serve_pipe(std::move(listener), std::move(handler));
    const Error ended = co_await std::move(serving);
    lg.warn("vantrel command access: {}", ended.message);
}

}  // namespace

void spawn_ipc_server(runtime::Executor executor, RequestHandler handler,
                      std::optional<PipeServerOptions> options) {
    if (!options) {
        auto place = platform::command_socket_place_from_env();
        if (!place) {
            lg.warn("vantrel command access: {}", place.message());
            return;
        }
        options = PipeServerOptions{*place};
    }
    auto listener = open_pipe_listener(executor, std::move(*options));
    if (!listener) {
        lg.warn("vantrel command access: {}", listener.message());
        return;
    }
    runtime::spawn(executor, serve_and_report(std::move(*listener), std::move(handler)),
                   "pipe server");
}

}  // namespace vantrel::pipe
