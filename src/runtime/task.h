// The coroutine type of the core: every asynchronous function returns Task<T>.
// Only the light Boost.Asio headers appear here; the runtime machinery stays in .cpp files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vantrel::runtime {

// g++ 12 destroys some temporaries of a co_await expression twice (a lambda with owning
// captures passed to async_initiate, for one). Bind such objects to a named local first and
// co_await an expression that holds only that local.
template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace vantrel::runtime
