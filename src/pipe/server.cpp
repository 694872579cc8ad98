#include "pipe/server.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "pipe/socket_io.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::pipe {

namespace asio = boost::asio;

namespace {

const log::Target server_log{"vantrel_zozi_lib::app"};

}  // namespace

class PipeListener {
  public:
    PipeListener(runtime::Executor executor, PipeServerOptions options,
                 platform::CommandSocketLock lock)
        : options(std::move(options)), lock_(std::move(lock)), acceptor(executor) {
        if (!this->options.clock) this->options.clock = runtime::shared_runtime().clock_ptr();
    }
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
    // Used only by the accept loop, on its own strand.
    asio::local::stream_protocol::acceptor acceptor;
    // Connections being served; each one's task counts itself out when it ends.
    std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
    // Connections over the bound being told so.
    std::shared_ptr<std::atomic<std::size_t>> refusing =
        std::make_shared<std::atomic<std::size_t>>(0);
    // Wakes the loop from its pause after a failed accept.
    runtime::Notifier stop;

    // The loop's executor once it runs; `closing` once close_pipe_listener was called.
    std::mutex mutex;
    std::optional<runtime::Executor> loop;
    bool closing = false;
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
        return fail("Couldn't listen on " + shown_path(options.place.socket) + ": " + ec.message());
    return listener;
}

void close_pipe_listener(const std::shared_ptr<PipeListener>& listener) {
    std::optional<runtime::Executor> loop;
    {
        std::lock_guard lock(listener->mutex);
        listener->closing = true;
        loop = listener->loop;
    }
    listener->stop.notify();
    // The acceptor is not thread-safe: its wait is cancelled on the loop's own strand.
    if (loop)
        asio::post(*loop, [listener] {
            boost::system::error_code ignored;
            listener->acceptor.cancel(ignored);
        });
}

std::string too_many_connections_text(std::size_t max_connections) {
    return "Vantrel is already running " + std::to_string(max_connections) +
           " vantrel commands, so this one wasn't run. Try again when one of them has ended.";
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
runtime::Task<void> reply_writer(Socket& socket, ReplyChannel& channel, bool& failed) {
    for (;;) {
        auto taking = channel.receiver.recv();
        auto reply = co_await std::move(taking);
        if (!reply) co_return;
        if (failed) continue;
        auto writing = write_text(socket, reply_line(*reply));
        failed = !co_await std::move(writing);
        reply_written(*channel.budget, *reply);
    }
}

// Once the client has fallen behind, the grace it gets to read the line that says so.
runtime::Task<void> fallen_behind(std::shared_ptr<ReplyBudget> budget, runtime::Clock& clock,
                                  runtime::Duration grace) {
    auto noticing = budget->noticed.wait();
    (void)co_await std::move(noticing);
    auto pausing = runtime::sleep_for(clock, grace);
    co_await std::move(pausing);
}

// Counts one connection as open for as long as its task lives.
struct OpenSlot {
    std::shared_ptr<std::atomic<std::size_t>> open;
    explicit OpenSlot(std::shared_ptr<std::atomic<std::size_t>> counter)
        : open(std::move(counter)) {
        ++*open;
    }
    OpenSlot(const OpenSlot&) = delete;
    OpenSlot& operator=(const OpenSlot&) = delete;
    ~OpenSlot() { --*open; }
};

struct Served {
    std::shared_ptr<const RequestHandler> handler;
    std::shared_ptr<runtime::Clock> clock;
    PipeTiming timing;
};

// One connection, in a task of its own: the request's work and the reply writer run side by
// side, raced against the client's hang-up, which drops the work at its current wait.
runtime::Task<void> ipc_client_session(Socket socket, std::shared_ptr<const Served> served,
                                       [[maybe_unused]] std::unique_ptr<OpenSlot> slot) {
    std::string line;
    auto reading = runtime::with_deadline(*served->clock, served->timing.request_line,
                                          read_first_line(socket, line));
    const std::optional<FirstLine> got = co_await std::move(reading);
    // Nothing in time: the connection is closed without a word.
    if (!got) co_return;
    const FirstLine first = *got;
    if (first == FirstLine::nothing) co_return;
    if (first == FirstLine::too_long) {
        auto writing = write_text(socket, reply_line({"error", std::string(kRequestTooLongText)}));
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
    ReplyChannel channel = reply_channel();
    bool failed = false;
    using namespace asio::experimental::awaitable_operators;
    auto work = (*served->handler)(std::move(*request), std::move(channel.sender));
    auto writing = reply_writer(socket, channel, failed);
    auto hang_up = wait_hang_up(socket);
    auto behind = fallen_behind(channel.budget, *served->clock, served->timing.fallen_behind);
    auto ended = co_await ((std::move(work) && std::move(writing)) || std::move(hang_up) ||
                           std::move(behind));
    if (ended.index() != 0 || failed) co_return;
    {
        // A client that fell behind has had the line that says why instead of an answer.
        std::lock_guard lock(channel.budget->mutex);
        if (channel.budget->fell_behind) co_return;
    }
    auto done = write_text(socket, done_line(std::get<0>(ended)));
    co_await std::move(done);
}

}  // namespace

namespace {

// Until the client has ended its side (what it sends is dropped), at most the longest request.
runtime::Task<void> drain(Socket& socket) {
    char chunk[kReadBuffer];
    std::size_t taken = 0;
    while (taken <= kMaxRequestLine) {
        auto reading =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        if (ec) co_return;
        taken += n;
    }
}

// Says why and ends its side; the client's request is read and dropped before the close, since
// closing on unread bytes would reset the connection and lose the sentence.
runtime::Task<void> refuse_connection(Socket socket, std::string text,
                                      std::shared_ptr<const Served> served,
                                      [[maybe_unused]] std::unique_ptr<OpenSlot> slot) {
    auto writing = write_text(socket, reply_line({"error", std::move(text)}));
    if (!co_await std::move(writing)) co_return;
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    auto draining =
        runtime::with_deadline(*served->clock, served->timing.request_line, drain(socket));
    co_await std::move(draining);
}

bool closing(PipeListener& listener) {
    std::lock_guard lock(listener.mutex);
    return listener.closing;
}

Error canceled_error() {
    return fail(boost::system::error_code(asio::error::operation_aborted).message());
}

}  // namespace

runtime::Task<Error> serve_pipe(std::shared_ptr<PipeListener> listener, RequestHandler handler) {
    const auto executor = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(listener->mutex);
        if (listener->closing) co_return canceled_error();
        listener->loop = executor;
    }
    const PipeServerOptions& options = listener->options;
    auto served = std::make_shared<const Served>(Served{
        std::make_shared<const RequestHandler>(std::move(handler)), options.clock, options.timing});
    runtime::Clock& clock = *options.clock;
    std::chrono::milliseconds pause = options.timing.accept_pause;
    bool failing = false;
    for (;;) {
        if (closing(*listener)) co_return canceled_error();
        auto accepting = listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [ec, socket] = co_await std::move(accepting);
        if (closing(*listener)) co_return canceled_error();
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted)
            co_return fail(ec.message());
        if (ec) {
            // Out of descriptors, say: the connection waits in the backlog while others end.
            if (!failing)
                server_log.warn(
                    "vantrel command access: accepting a connection failed ({}); "
                    "trying again",
                    ec.message());
            failing = true;
            auto pausing = listener->stop.wait_until(clock, clock.now() + pause);
            co_await std::move(pausing);
            pause = std::min(pause * 2, options.timing.accept_pause_longest);
            continue;
        }
        failing = false;
        pause = options.timing.accept_pause;
        // Someone else's process is closed on without a word.
        if (!options.admit(socket.native_handle())) continue;
        if (listener->open->load() >= options.max_connections) {
            // Refusals are bounded too; past that bound a connection is closed without a word.
            if (listener->refusing->load() >= options.max_connections) continue;
            auto slot = std::make_unique<OpenSlot>(listener->refusing);
            runtime::spawn(executor,
                           refuse_connection(std::move(socket),
                                             too_many_connections_text(options.max_connections),
                                             served, std::move(slot)),
                           "pipe refusal");
            continue;
        }
        auto slot = std::make_unique<OpenSlot>(listener->open);
        runtime::spawn(executor, ipc_client_session(std::move(socket), served, std::move(slot)),
                       "pipe client");
    }
}

namespace {

runtime::Task<void> serve_and_report(std::shared_ptr<PipeListener> listener,
                                     RequestHandler handler) {
    auto serving = serve_pipe(std::move(listener), std::move(handler));
    const Error ended = co_await std::move(serving);
    server_log.warn("vantrel command access: {}", ended.message);
}

}  // namespace

void spawn_ipc_server(runtime::Executor executor, RequestHandler handler,
                      std::optional<PipeServerOptions> options) {
    if (!options) {
        auto place = platform::command_socket_place_from_env();
        if (!place) {
            server_log.warn("vantrel command access: {}", place.message());
            return;
        }
        options = PipeServerOptions{*place};
    }
    auto listener = open_pipe_listener(executor, std::move(*options));
    if (!listener) {
        server_log.warn("vantrel command access: {}", listener.message());
        return;
    }
    runtime::spawn(executor, serve_and_report(std::move(*listener), std::move(handler)),
                   "pipe server");
}

}  // namespace vantrel::pipe
