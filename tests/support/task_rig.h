// Running tasks by hand on a polled io_context and a manual clock: the pieces the radio and
// BLE test rigs share.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>

#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace vantrel::testing {

// The outcome of a task, taken without running the io_context to its end (a connection's or a
// link's tasks keep it busy): a join task is started and `settle` runs what is ready. Nothing
// when the task has not ended by then.
template <class T, class Settle>
std::optional<Result<T>> take_outcome(boost::asio::io_context& io, runtime::JoinHandle<T> h,
                                      Settle&& settle) {
    std::optional<Result<T>> out;
    runtime::spawn(
        io.get_executor(),
        [](runtime::JoinHandle<T> h, std::optional<Result<T>>& o) -> runtime::Task<void> {
            o.emplace(co_await h.join());
        }(h, out),
        "join");
    settle();
    return out;
}

// Moves `clock` on by `total` in steps of `step`, settling after each.
template <class Settle>
void advance_in_steps(runtime::ManualClock& clock, runtime::Duration total, runtime::Duration step,
                      Settle&& settle) {
    for (runtime::Duration done{}; done < total; done += step) {
        clock.advance(std::min(step, total - done));
        settle();
    }
}

}  // namespace vantrel::testing
