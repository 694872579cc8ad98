#include "link/open_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>

#include "link/framing.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace vantrel::link {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<runtime::Executor>;

namespace {

const log::Target lg{"vantrel_zozi_lib::link"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

runtime::Clock& clock_of(const LinkOptions& o) {
    return o.clock ? *o.clock : runtime::shared_runtime().clock();
}

// Both tasks of one TCP link and its stop watcher run on one strand, so the socket is never
// used from two threads at once.
struct TcpShared {
    explicit TcpShared(Strand s) : strand(s), socket(s) {}
    Strand strand;
    tcp::socket socket;
    bool reader_done = false;
};

runtime::Task<void> stream_reader_task(std::shared_ptr<TcpShared> sh, ItemQueue::Sender items,
                                       StopFlag stop) {
    FramerState framer;
    std::uint8_t buffer[kReadChunk];
    for (;;) {
        auto [ec, n] = co_await sh->socket.async_read_some(asio::buffer(buffer), kTuple);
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
            items.send(LinkItem::closed(ec.message()));
            break;
        }
        for (auto& item : stream_framer(framer, std::span(buffer, n)))
            items.send(std::move(item));  // a consumer that is gone drops it
    }
    sh->reader_done = true;
}

// Wakes a reader blocked on a quiet socket once the stop flag is set.
runtime::Task<void> stop_watcher(std::shared_ptr<TcpShared> sh, StopFlag stop,
                                 runtime::Clock& clock, std::chrono::milliseconds poll) {
    while (!sh->reader_done) {
        co_await runtime::sleep_for(clock, poll);
        if (sh->reader_done) break;
        if (stop->load()) {
            boost::system::error_code ignored;
            sh->socket.cancel(ignored);
            break;
        }
    }
}

runtime::Task<void> stream_writer_task(std::shared_ptr<TcpShared> sh, WriterQueue::Receiver queue,
                                       ItemQueue::Sender items) {
    while (auto message = co_await queue.recv()) {
        const Bytes frame = encode_frame(*message);
        auto [ec, n] = co_await asio::async_write(sh->socket, asio::buffer(frame), kTuple);
        if (ec) {
            items.send(LinkItem::closed(ec.message()));
            break;
        }
    }
    boost::system::error_code ignored;
    sh->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

struct ConnectState {
    explicit ConnectState(Strand s) : resolver(s), socket(s) {}
    tcp::resolver resolver;
    tcp::socket socket;
    bool timed_out = false;  // both flags only touched on the strand
    bool finished = false;
};

// Leaves the connected socket in `st`.
runtime::Task<Status> connect_tcp(std::shared_ptr<ConnectState> st, std::string host,
                                  std::uint16_t port, std::string address) {
    const auto timed_out = [&] { return fail("Timed out reaching " + address); };
    auto [rec, results] = co_await st->resolver.async_resolve(host, std::to_string(port), kTuple);
    if (st->timed_out) co_return timed_out();
    if (rec) co_return fail(rec.message());
    if (results.empty()) co_return fail("could not resolve to any address");
    auto [cec, endpoint] = co_await asio::async_connect(st->socket, results, kTuple);
    st->finished = true;
    if (st->timed_out) co_return timed_out();
    if (cec) co_return fail(cec.message());
    boost::system::error_code ignored;
    st->socket.set_option(tcp::no_delay(true), ignored);
    co_return Status();
}

}  // namespace

runtime::Task<Result<LinkHandle>> open_tcp_link(std::string host, std::uint16_t port,
                                                LinkOptions options) {
    runtime::Clock& clock = clock_of(options);
    const std::string address = host + ":" + std::to_string(port);
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto st = std::make_shared<ConnectState>(strand);
    const runtime::TimerId timer =
        clock.schedule(clock.now() + options.tcp_connect_limit, [st, strand] {
            asio::post(strand, [st] {
                if (st->finished) return;
                st->timed_out = true;
                st->resolver.cancel();
                boost::system::error_code ignored;
                st->socket.close(ignored);
            });
        });
    auto connecting =
        asio::co_spawn(strand, connect_tcp(st, host, port, address), asio::use_awaitable);
    Status connected = co_await std::move(connecting);
    clock.cancel(timer);
    if (!connected) {
        lg.debug("connecting to {} failed: {}", address, connected.message());
        co_return std::move(connected).error();
    }
    auto sh = std::make_shared<TcpShared>(strand);
    sh->socket = std::move(st->socket);
    auto [writer_tx, writer_rx] = WriterQueue::create();
    auto [items_tx, items_rx] = ItemQueue::create();
    StopFlag stop = make_stop_flag();
    runtime::spawn(strand, stream_writer_task(sh, std::move(writer_rx), items_tx), "tcp writer");
    runtime::spawn(strand, stream_reader_task(sh, std::move(items_tx), stop), "tcp reader");
    runtime::spawn(strand, stop_watcher(sh, stop, clock, options.tcp_stop_poll), "tcp stop");
    co_return LinkHandle{std::move(writer_tx), std::move(items_rx), std::move(stop)};
}

runtime::Task<Result<LinkHandle>> open_link(ConnectTarget target, LinkOptions options) {
    if (auto* t = std::get_if<TcpTarget>(&target)) {
        auto opening = open_tcp_link(t->host, t->port, options);
        co_return co_await std::move(opening);
    }
    if (auto* t = std::get_if<SerialTarget>(&target)) {
        const std::string port = t->port;
        const SerialLinkTiming timing = options.serial;
        std::optional<SerialOpen> opened;
        std::string failure;
        auto body = [&] {
            try {
                opened.emplace(open_serial_link(port, timing));
            } catch (const std::exception& e) {
                failure = e.what();
            }
        };
        co_await runtime::run_blocking(body);
        if (!opened) {
            lg.error("opening {} failed in its background task: {}", port, failure);
            co_return fail(
                "Couldn't open " + port + ": the background opening task failed (" + failure + ")",
                failure);
        }
        if (auto* e = std::get_if<platform::PortError>(&*opened)) {
            lg.info("opening {} failed: {}", port, platform::port_error_debug(*e));
            co_return fail(platform::port_error_text(*e));
        }
        co_return std::move(std::get<LinkHandle>(*opened));
    }
    co_return fail("Bluetooth LE connections are not available in this build");
}

}  // namespace vantrel::link
