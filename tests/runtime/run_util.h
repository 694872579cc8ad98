// Runs coroutines to completion on a private io_context in tests.
#pragma once

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.h"

namespace vantrel::runtime::testing {

// Runs `io` until `handle`'s task has ended and returns its outcome.
template <class T>
Result<T> finish(boost::asio::io_context& io, JoinHandle<T> handle) {
    std::optional<Result<T>> out;
    spawn(
        io.get_executor(),
        [](JoinHandle<T> h, std::optional<Result<T>>& o) -> Task<void> {
            o.emplace(co_await h.join());
        }(handle, out),
        "join");
    io.restart();
    io.run();
    return std::move(*out);
}

template <class T>
Result<T> run_to_end(boost::asio::io_context& io, Task<T> task) {
    return finish(io, spawn(io.get_executor(), std::move(task), "test"));
}

// Runs whatever is ready without blocking.
inline void poll(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace vantrel::runtime::testing
