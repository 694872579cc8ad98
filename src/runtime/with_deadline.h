// The one way to wait with a time limit: the task races a sleep on the runtime Clock, and the
// loser is cancelled. The task must end promptly when cancelled (every runtime wait does);
// work that cannot be cancelled (a name lookup in the C library) belongs in a task of its
// own whose result is awaited here.
#pragma once

#include <optional>
#include <utility>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::runtime {

// True when `task` finished within `limit`; false when the limit came first.
Task<bool> with_deadline(Clock& clock, Duration limit, Task<void> task);
Task<bool> with_deadline_at(Clock& clock, TimePoint deadline, Task<void> task);

namespace detail {
template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

// The task's value, or nothing when the limit came first.
template <class T>
Task<std::optional<T>> with_deadline_at(Clock& clock, TimePoint deadline, Task<T> task) {
    std::optional<T> out;
    auto stored = detail::store_result(std::move(task), out);
    const bool finished = co_await with_deadline_at(clock, deadline, std::move(stored));
    if (!finished) out.reset();
    co_return out;
}

template <class T>
Task<std::optional<T>> with_deadline(Clock& clock, Duration limit, Task<T> task) {
    auto raced = with_deadline_at(clock, clock.now() + limit, std::move(task));
    co_return co_await std::move(raced);
}

}  // namespace vantrel::runtime
