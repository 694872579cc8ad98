#include "runtime/notifier.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

namespace vantrel::runtime {

namespace asio = boost::asio;
using ErasedHandler = asio::any_completion_handler<void(boost::system::error_code, WaitStatus)>;

// A waiting coroutine's completion with the executor it resumes on.
struct Handler {
    ErasedHandler handler;
    Executor executor;
};

struct Notifier::State : std::enable_shared_from_this<Notifier::State> {
    std::mutex mutex;
    bool notified = false;
    std::optional<Handler> handler;
    std::uint64_t generation = 0;  // tells a stale timer or cancellation from the current wait
    Clock* clock = nullptr;
    TimerId timer = 0;

    // Takes the waiting handler if `gen` is still current (any waiter when `gen` is empty)
    // and cancels its timer.
    std::optional<Handler> take(std::optional<std::uint64_t> gen, bool cancel_timer) {
        std::optional<Handler> h;
        Clock* c = nullptr;
        TimerId t = 0;
        {
            std::lock_guard lock(mutex);
            if (!handler || (gen && *gen != generation)) return std::nullopt;
            h = std::move(handler);
            handler.reset();
            if (cancel_timer && timer) {
                c = clock;
                t = timer;
            }
            timer = 0;
            clock = nullptr;
        }
        if (c) c->cancel(t);
        return h;
    }
};

namespace {

void complete(Handler h, boost::system::error_code ec, WaitStatus status) {
    asio::post(h.executor, asio::append(std::move(h.handler), ec, status));
}

// Completes a wait from another thread. The post is made under the state's lock, and the
// resumed waiter takes that lock before it goes on (wait_impl): so the poster is done with the
// waiter's executor before the waiter can end, and with it perhaps a private io_context.
void complete_locked(Notifier::State& state, Handler h, boost::system::error_code ec,
                     WaitStatus status) {
    std::lock_guard lock(state.mutex);
    complete(std::move(h), ec, status);
}

// The initiation of a wait. A named function object rather than a lambda in the co_await
// expression: g++ 12 destroys captures of such temporaries twice.
struct WaitInitiation {
    std::shared_ptr<Notifier::State> st;
    Clock* clock;
    std::optional<TimePoint> deadline;

    // Once the handler is stored, another thread may complete the wait and resume the
    // coroutine, which frees this object: everything used after that point is a local.
    template <class RawHandler>
    void operator()(RawHandler&& raw_handler) const {
        const std::shared_ptr<Notifier::State> state = st;
        Clock* const timer_clock = clock;
        const std::optional<TimePoint> until = deadline;
        Executor ex = asio::get_associated_executor(raw_handler);
        auto slot = asio::get_associated_cancellation_slot(raw_handler);
        Handler h{ErasedHandler(std::move(raw_handler)), std::move(ex)};
        std::uint64_t gen;
        {
            std::unique_lock lock(state->mutex);
            if (state->notified) {
                state->notified = false;
                lock.unlock();
                complete(std::move(h), {}, WaitStatus::notified);
                return;
            }
            gen = ++state->generation;
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Notifier::State>(state),
                             gen](asio::cancellation_type) {
                    if (auto s = weak.lock())
                        if (auto taken = s->take(gen, true))
                            complete_locked(*s, std::move(*taken), asio::error::operation_aborted,
                                            WaitStatus::notified);
                });
            }
            state->handler.emplace(std::move(h));
        }
        if (timer_clock && until) {
            const TimerId id =
                timer_clock->schedule(*until, [weak = std::weak_ptr<Notifier::State>(state), gen] {
                    if (auto s = weak.lock())
                        if (auto taken = s->take(gen, false))
                            complete_locked(*s, std::move(*taken), {}, WaitStatus::timed_out);
                });
            std::unique_lock lock(state->mutex);
            if (state->handler && state->generation == gen) {
                state->clock = timer_clock;
                state->timer = id;
            } else {
                lock.unlock();
                timer_clock->cancel(id);  // already completed before the timer was recorded
            }
        }
    }
};

Task<WaitStatus> wait_impl(std::shared_ptr<Notifier::State> st, Clock* clock,
                           std::optional<TimePoint> deadline) {
    WaitInitiation init{std::move(st), clock, deadline};
    const WaitStatus status =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(boost::system::error_code, WaitStatus)>(
            init, asio::use_awaitable);
    // Waits out the thread that posted the resumption (complete_locked).
    { std::lock_guard lock(init.st->mutex); }
    co_return status;
}

}  // namespace

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() {
    if (auto h = state_->take(std::nullopt, true))
        complete_locked(*state_, std::move(*h), asio::error::operation_aborted,
                        WaitStatus::notified);
}

void Notifier::notify() {
    std::optional<Handler> h;
    Clock* c = nullptr;
    TimerId t = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->handler) {
            state_->notified = true;  // kept for the next wait
            return;
        }
        h = std::move(state_->handler);
        state_->handler.reset();
        c = state_->clock;
        t = state_->timer;
        state_->clock = nullptr;
        state_->timer = 0;
    }
    if (c) c->cancel(t);
    complete_locked(*state_, std::move(*h), {}, WaitStatus::notified);
}

Task<WaitStatus> Notifier::wait() {
    return wait_impl(state_, nullptr, std::nullopt);
}

Task<WaitStatus> Notifier::wait_until(Clock& clock, TimePoint deadline) {
    return wait_impl(state_, &clock, deadline);
}

}  // namespace vantrel::runtime
