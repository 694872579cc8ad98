// The shared asynchronous runtime: one io_context run by a few threads, a separate pool for
// blocking work, task spawning with join handles.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/clock.h"
#include "runtime/notifier.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::runtime {

class Runtime {
  public:
    explicit Runtime(unsigned threads = 4, unsigned blocking_threads = 4);
    ~Runtime();  // stops and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;
    Clock& clock() const;
    std::shared_ptr<Clock> clock_ptr() const;
    // Runs `fn` on the blocking pool and returns at once.
    void post_blocking(std::function<void()> fn);
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created by its first use.
Runtime& shared_runtime();

namespace detail {
struct TaskControl;
// Starts `body` on `ex`; `body` must not throw (spawn wraps it).
std::shared_ptr<TaskControl> start_task(Executor ex, Task<void> body);
void abort_task(const std::shared_ptr<TaskControl>& control);
bool abort_requested(const std::shared_ptr<TaskControl>& control);
// Logs a task's end by exception and gives the reason text.
std::string task_failure_reason(std::string_view name, std::exception_ptr error, bool aborted);
Task<void> run_on_blocking_pool(std::function<void()> fn);
}  // namespace detail

// A handle to a spawned task. Dropping it leaves the task running.
template <class T>
class JoinHandle {
  public:
    struct State {
        std::mutex mutex;
        std::optional<Result<T>> outcome;
        Notifier done;
        std::shared_ptr<detail::TaskControl> control;
    };

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // The task's value, or why it ended without one (an exception or an abort).
    Task<Result<T>> join() {
        for (;;) {
            {
                std::lock_guard lock(st_->mutex);
                if (st_->outcome) co_return std::move(*st_->outcome);
            }
            co_await st_->done.wait();
        }
    }
    bool finished() const {
        std::lock_guard lock(st_->mutex);
        return st_->outcome.has_value();
    }
    // Asks the task to stop at its next wait.
    void abort() const {
        if (st_) detail::abort_task(st_->control);
    }
    explicit operator bool() const { return st_ != nullptr; }

  private:
    std::shared_ptr<State> st_;
};

namespace detail {
template <class T>
Task<void> run_and_record(Task<T> task, std::shared_ptr<typename JoinHandle<T>::State> st,
                          std::string name) {
    std::optional<Result<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.emplace();
        } else {
            outcome.emplace(co_await std::move(task));
        }
    } catch (...) {
        std::shared_ptr<TaskControl> control;
        {
            std::lock_guard lock(st->mutex);
            control = st->control;
        }
        outcome.emplace(
            fail(task_failure_reason(name, std::current_exception(), abort_requested(control))));
    }
    {
        std::lock_guard lock(st->mutex);
        st->outcome = std::move(outcome);
    }
    st->done.notify();
}
}  // namespace detail

// Starts `task` on `ex`. An exception that ends it is logged and becomes the join reason.
template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task, std::string name = "task") {
    auto st = std::make_shared<typename JoinHandle<T>::State>();
    auto control = detail::start_task(
        std::move(ex), detail::run_and_record<T>(std::move(task), st, std::move(name)));
    {
        std::lock_guard lock(st->mutex);
        st->control = std::move(control);
    }
    return JoinHandle<T>(std::move(st));
}

namespace detail {
// Owns the promise, so a task dropped unfinished breaks it instead of leaving the waiter hanging.
template <class T>
Task<void> fulfil(Task<T> task, std::promise<T> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done.set_value();
        } else {
            done.set_value(co_await std::move(task));
        }
    } catch (...) {
        done.set_exception(std::current_exception());
    }
}
}  // namespace detail

// Runs `task` on the shared runtime and waits on the calling thread for its value; an exception
// that ends the task is thrown here. For threads outside the runtime only (main, tools, benches).
template <class T>
T block_on(Task<T> task, std::string name = "block_on") {
    std::promise<T> done;
    auto result = done.get_future();
    auto fulfilling = detail::fulfil(std::move(task), std::move(done));
    (void)spawn(shared_runtime().executor(), std::move(fulfilling), std::move(name));
    return result.get();
}

// Runs `fn` on the shared runtime's blocking pool and resumes with its result (or exception).
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_on_blocking_pool([&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> out;
        co_await detail::run_on_blocking_pool([&] {
            try {
                out.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
        co_return std::move(*out);
    }
}

}  // namespace vantrel::runtime
