#include "pipe/socket_io.h"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/notifier.h"

namespace vantrel::pipe {

namespace asio = boost::asio;

runtime::Task<bool> write_text(Socket& socket, std::string text) {
    auto writing = asio::async_write(socket, asio::buffer(text.data(), text.size()),
                                     asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(writing);
    co_return !ec && n == text.size();
}

runtime::Task<void> wait_hang_up(Socket& socket) {
    char chunk[512];
    for (;;) {
        auto reading =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        if (!ec) continue;
        if (ec != asio::error::eof) co_return;
        // End of the stream: a full close sets POLLHUP, a shut-down writing side only RDHUP.
        pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR)) != 0) co_return;
        // Half closed: nothing more will come; only cancellation ends this wait.
        runtime::Notifier never;
        co_await never.wait();
    }
}

}  // namespace vantrel::pipe
