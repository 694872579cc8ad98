#include "runtime/runtime.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/worker_pool.h"

namespace vantrel::runtime {

namespace asio = boost::asio;

namespace {
const log::Target runtime_log{"vantrel_zozi_lib::runtime"};
}

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    WorkerPool blocking;
    std::vector<std::thread> threads;
    std::shared_ptr<Clock> clock;
    std::atomic<bool> stopped{false};

    Impl(unsigned n, unsigned blocking_threads)
        : blocking(blocking_threads == 0 ? 1 : blocking_threads) {
        // The io_context makes its reactor, and the descriptor it needs, at its first timer or
        // socket; made here, a first timer can't fail later while every descriptor is taken.
        asio::steady_timer first(io);
        clock = make_system_clock(io.get_executor());
        for (unsigned i = 0; i < (n == 0 ? 1 : n); ++i) threads.emplace_back([this] { io.run(); });
    }
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(threads, blocking_threads)) {}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->blocking.join();
}

Executor Runtime::executor() const {
    return impl_->io.get_executor();
}
Clock& Runtime::clock() const {
    return *impl_->clock;
}
std::shared_ptr<Clock> Runtime::clock_ptr() const {
    return impl_->clock;
}
void Runtime::post_blocking(std::function<void()> fn) {
    impl_->blocking.post(std::move(fn));
}

Runtime& shared_runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

namespace detail {

namespace {

// The executor of a spawned task: a strand of its own over the executor it was spawned on. A
// type of its own, so that a task spawned on another task's executor gets a strand beside its
// parent's (over the same executor) rather than one nested in it, held behind every step of
// the parent.
class TaskStrand {
    using Strand = asio::strand<Executor>;

  public:
    explicit TaskStrand(Strand strand) noexcept : strand_(std::move(strand)) {}
    Executor base() const noexcept { return strand_.get_inner_executor(); }

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Strand&>(), p)) {
        return asio::query(strand_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> decltype(TaskStrand(asio::require(std::declval<const Strand&>(), p))) {
        return TaskStrand(asio::require(strand_, p));
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> decltype(TaskStrand(asio::prefer(std::declval<const Strand&>(), p))) {
        return TaskStrand(asio::prefer(strand_, p));
    }
    template <class Function>
    void execute(Function&& f) const {
        strand_.execute(std::forward<Function>(f));
    }
    friend bool operator==(const TaskStrand& a, const TaskStrand& b) noexcept {
        return a.strand_ == b.strand_;
    }
    friend bool operator!=(const TaskStrand& a, const TaskStrand& b) noexcept { return !(a == b); }

  private:
    Strand strand_;
};

}  // namespace

struct TaskControl {
    Executor executor;  // the task's own strand
    asio::cancellation_signal signal;
    std::atomic<bool> abort{false};
};

std::shared_ptr<TaskControl> start_task(Executor ex, Task<void> body) {
    auto control = std::make_shared<TaskControl>();
    // A task's steps run one at a time, on a strand of its own over `ex` (over a strand the
    // caller made, they keep that strand's order too). The cancellations inside the task (a
    // race's loser, with_deadline's) and an abort then reach it only between its steps: never
    // beside a step on another thread, and never before its first step, which comes first on
    // the strand.
    if (const auto* parent = ex.target<TaskStrand>()) ex = parent->base();
    control->executor = TaskStrand(asio::make_strand(ex));
    asio::co_spawn(
        control->executor, std::move(body),
        asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
            // The body records its own outcome; holding `control` keeps the signal alive.
        }));
    return control;
}

void abort_task(const std::shared_ptr<TaskControl>& control) {
    if (!control || control->abort.exchange(true)) return;
    // The signal is not thread-safe: emit it on the task's strand, between its steps.
    asio::post(control->executor,
               [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

bool abort_requested(const std::shared_ptr<TaskControl>& control) {
    return control && control->abort;
}

std::string task_failure_reason(std::string_view name, std::exception_ptr error, bool aborted) {
    std::string what = "unknown exception";
    // A race whose sides all failed reports them as one; the first names the cause (at an
    // abort, every side was aborted).
    for (int depth = 0; error && depth < 8; ++depth) {
        try {
            std::rethrow_exception(error);
        } catch (const asio::multiple_exceptions& e) {
            error = e.first_exception();
            continue;
        } catch (...) {
        }
        break;
    }
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (aborted && e.code() == asio::error::operation_aborted) return "task was aborted";
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    runtime_log.error("task {} ended with an exception: {}", name, what);
    return "task failed: " + what;
}

namespace {
// A named function object, not a lambda inside the co_await expression (see task.h).
struct BlockingInitiation {
    std::function<void()> fn;
    // Held by the pool thread while it hands the completion over, and taken by the resumed
    // waiter before it goes on: the pool thread is then done with the waiter's executor (and
    // the handler's remains) before the waiter can end and take its executor with it.
    std::shared_ptr<std::mutex> handoff;

    template <class Handler>
    void operator()(Handler&& handler) {
        // std::function needs a copyable target; the handler is move-only.
        auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        shared_runtime().post_blocking([fn = std::move(fn), h, handoff = handoff]() mutable {
            fn();
            fn = nullptr;
            std::lock_guard lock(*handoff);
            auto done = std::move(*h);
            h.reset();
            auto ex = asio::get_associated_executor(done);
            asio::post(ex, std::move(done));
        });
    }
};
}  // namespace

Task<void> run_on_blocking_pool(std::function<void()> fn) {
    auto handoff = std::make_shared<std::mutex>();
    BlockingInitiation init{std::move(fn), handoff};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                          asio::use_awaitable);
    std::lock_guard lock(*handoff);
}

}  // namespace detail
}  // namespace vantrel::runtime
