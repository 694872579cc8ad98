/*
 * Opens the link for a connection target and returns a handle of queues and a stop flag. For TCP
 * it connects under one time limit and then starts three tasks: a reader that turns received bytes
 * into items, a writer that frames queued messages, and a watcher that wakes the reader after a
 * stop. The tasks share the socket through a reference-counted object and run on one strand. A
 * serial port is opened on a blocking worker, and its result or failure is translated for the
 * user; Bluetooth targets are refused.
 */
#include "link/open_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>

#include "link/framing.h"
#include "link/tcp_connect.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"
#include "util/text.h"

namespace vantrel::link {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<runtime::Executor>;

namespace {

const log::Target open_link_log{"vantrel_zozi_lib::link"};
// Makes socket operations return their error code as a value, so the loops below handle failures
// without exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

runtime::Clock& clock_of(const LinkOptions& o) {
    return o.clock ? *o.clock : runtime::shared_runtime().clock();
}

// Both tasks of one TCP link and its stop watcher run on one strand, so the socket is never
// used from two threads at once.
struct TcpShared {
    // Building the socket on the strand makes its completions run there by default. Each task
    // holds a shared pointer to this object, so the socket lives until the last of them ends.
    TcpShared(Strand s, std::string address) : strand(s), socket(s), address(std::move(address)) {}
    Strand strand;
    tcp::socket socket;
    const std::string address;  // "{host}:{port}", for the log
    // Set by the reader and polled by the watcher; a plain bool is enough because both run on the
    // strand.
    bool reader_done = false;
};

// Delivers items until the link ends, then sends one Closed item and leaves the loop. Bytes of an
// unfinished frame or console line are discarded with the local framer state.
runtime::Task<void> stream_reader_task(std::shared_ptr<TcpShared> sh, ItemQueue::Sender items,
                                       StopFlag stop) {
    FramerState framer;
    std::uint8_t buffer[kReadChunk];
    for (;;) {
        auto [ec, n] = co_await sh->socket.async_read_some(asio::buffer(buffer), kTuple);
        // Must come before the error checks: the watcher's cancel makes the read fail, and that
        // has to be reported as a requested stop without a reason, not as a lost connection. Data
        // that arrived with this read is dropped.
        if (stop->load()) {
            // Noticed after every read, so a chatty radio cannot hold a stopped link open.
            items.send(LinkItem::closed());
            break;
        }
        if (ec == asio::error::eof) {
            items.send(LinkItem::closed("The radio closed the network connection"));
            break;
        }
        if (ec) {
            open_link_log.info("reading from {} failed: {}", sh->address, ec.message());
            items.send(LinkItem::closed("Lost the network connection to the radio"));
            break;
        }
        for (auto& item : stream_framer(framer, std::span(buffer, n)))
            items.send(std::move(item));  // a consumer that is gone drops it
    }
    // Each way out of the loop passes here, which lets the watcher finish at its next poll instead
    // of keeping the socket alive.
    sh->reader_done = true;
}

// Wakes a reader blocked on a quiet socket once the stop flag is set.
runtime::Task<void> stop_watcher(std::shared_ptr<TcpShared> sh, StopFlag stop,
                                 runtime::Clock& clock, std::chrono::milliseconds poll) {
    while (!sh->reader_done) {
        co_await runtime::sleep_for(clock, poll);
        // Checked again because the reader may have ended during the pause.
        if (sh->reader_done) break;
        if (stop->load()) {
            boost::system::error_code ignored;
            // Cancels what is pending on the socket, so the waiting read completes with an error
            // and the reader then finds the stop flag set. A quiet link thus notices a stop after
            // about one poll interval, 250 ms by default.
            sh->socket.cancel(ignored);
            break;
        }
    }
}

// Sends one message at a time, waiting for each write to finish before the frame buffer is reused.
// It ends when the queue yields no more messages or when a write fails.
runtime::Task<void> stream_writer_task(std::shared_ptr<TcpShared> sh, WriterQueue::Receiver queue,
                                       ItemQueue::Sender items) {
    proto::EncodeBuffer frame;  // kept: a message is framed without an allocation of its own
    while (auto message = co_await queue.recv()) {
        frame.clear();
        append_frame(*message, frame);
        auto [ec, n] = co_await asio::async_write(
            sh->socket, asio::buffer(frame.bytes().data(), frame.size()), kTuple);
        if (ec) {
            open_link_log.info("writing to {} failed: {}", sh->address, ec.message());
            items.send(LinkItem::closed("Couldn't send to the radio over the network"));
            break;
        }
    }
    // Closes only the sending direction, so the reader can still receive until the radio closes
    // its side or the owner stops the link.
    boost::system::error_code ignored;
    sh->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Connects first and creates the queues and tasks only on success, so a failed attempt leaves
// nothing running on the socket. The clock is kept by reference in the watcher and must outlive
// the link.
runtime::Task<Result<LinkHandle>> open_tcp_link(std::string host, std::uint16_t port,
                                                LinkOptions options) {
    runtime::Clock& clock = clock_of(options);
    // Built before the host is moved into the connection attempt below.
    const std::string address = host + ":" + std::to_string(port);
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sh = std::make_shared<TcpShared>(strand, address);
    // The attempt runs on the link's strand, like the tasks that use the socket later.
    auto attempt = connect_tcp_socket(sh->socket, std::move(host), port, std::move(options.lookup));
    auto limited =
        runtime::with_deadline(clock, options.timing.tcp_connect_limit, std::move(attempt));
    auto on_strand = asio::co_spawn(strand, std::move(limited), asio::use_awaitable);
    // Two layers of result: an empty optional means the time limit passed, while a present value
    // holds the outcome of the attempt itself, success or error.
    std::optional<Status> connected = co_await std::move(on_strand);
    if (!connected) {
        open_link_log.debug("connecting to {}: the limit of {} ms passed", address,
                            options.timing.tcp_connect_limit.count());
        co_return fail("Timed out reaching " + one_line(address));
    }
    if (!*connected) {
        open_link_log.info("connecting to {} failed: {} ({})", address, connected->message(),
                           connected->error().cause);
        co_return std::move(*connected).error();
    }
    auto [writer_tx, writer_rx] = WriterQueue::create();
    auto [items_tx, items_rx] = ItemQueue::create();
    StopFlag stop = make_stop_flag();
    // The writer gets a copy of the item sender and the reader, spawned next, takes the original.
    // Swapping these two lines would hand the writer a moved-from sender.
    runtime::spawn(strand, stream_writer_task(sh, std::move(writer_rx), items_tx), "tcp writer");
    runtime::spawn(strand, stream_reader_task(sh, std::move(items_tx), stop), "tcp reader");
    runtime::spawn(strand, stop_watcher(sh, stop, clock, options.timing.tcp_stop_poll), "tcp stop");
    co_return LinkHandle{std::move(writer_tx), std::move(items_rx), std::move(stop)};
}

// Chooses by the alternative held in the target. TCP is awaited directly, since it does not block;
// the serial open does, and goes to a worker.
runtime::Task<Result<LinkHandle>> open_link(ConnectTarget target, LinkOptions options) {
    if (auto* t = std::get_if<TcpTarget>(&target)) {
        auto opening = open_tcp_link(t->host, t->port, options);
        co_return co_await std::move(opening);
    }
    if (auto* t = std::get_if<SerialTarget>(&target)) {
        const std::string port = t->port;
        const LinkTiming timing = options.timing;
        runtime::Clock* clock = &clock_of(options);
        std::optional<SerialOpen> opened;
        std::string failure;
        // Captures locals by reference, which works because they live in this coroutine's frame
        // and it stays suspended until the blocking call has finished.
        auto body = [&] {
            // An exception is turned into text on the worker itself; `opened` then stays empty,
            // and that is how the code below recognizes this failure.
            try {
                opened.emplace(open_serial_link(port, timing, clock));
            } catch (const std::exception& e) {
                failure = e.what();
            }
        };
        co_await runtime::run_blocking(body);
        if (!opened) {
            open_link_log.error("opening {} failed in its background task: {}", port, failure);
            co_return fail(
                "Couldn't open " + one_line(port) + ": the background opening task failed",
                failure);
        }
        // An ordinary refusal to open the port arrives as a value, not an exception: the log gets
        // the debug form and the user the readable text.
        if (auto* e = std::get_if<platform::PortError>(&*opened)) {
            open_link_log.info("opening {} failed: {}", port, platform::port_error_debug(*e));
            co_return fail(platform::port_error_text(*e));
        }
        co_return std::move(std::get<LinkHandle>(*opened));
    }
    // Only a Bluetooth target gets this far, as both other alternatives have returned above.
    co_return fail("Bluetooth LE connections are not available in this build");
}

}  // namespace vantrel::link
