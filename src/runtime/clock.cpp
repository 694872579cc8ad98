/*
 * Provides time and timers in two forms: one on asio timers, one moved by hand through advance().
 * Both keep pending timers under a mutex, and a timer's removal from the map decides whether it
 * fires or is cancelled. Callbacks run with the mutex free, so they may schedule or cancel. The
 * sleep functions wait on a Notifier that nobody notifies, which leaves the deadline or a
 * cancellation to end them.
 */
#include "runtime/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unordered_map>
#include <vector>

#include "runtime/notifier.h"

namespace vantrel::runtime {

namespace asio = boost::asio;

namespace {

// Must be owned by a shared_ptr: otherwise weak_from_this() is empty and no timer callback would
// run.
class SystemClock final : public Clock, public std::enable_shared_from_this<SystemClock> {
  public:
    explicit SystemClock(Executor executor) : executor_(std::move(executor)) {}

    // Steady, so a change of the system's date doesn't shift deadlines; unix_ms() does follow such
    // a change.
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    std::int64_t unix_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    TimerId schedule(TimePoint when, std::function<void()> fn) override {
        auto timer = std::make_shared<asio::steady_timer>(executor_, when);
        TimerId id;
        {
            // Stored before the wait starts: the handler may run on another thread at once, and
            // without an entry it would take the timer for cancelled.
            std::lock_guard lock(mutex_);
            id = next_id_++;
            timers_.emplace(id, timer);
        }
        timer->async_wait(
            [weak = weak_from_this(), id, fn = std::move(fn)](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self || ec) return;
                {
                    std::lock_guard lock(self->mutex_);
                    // An expiry may already be queued when cancel() comes, too late for the asio
                    // timer to stop it. Whichever side erases the entry first wins.
                    if (self->timers_.erase(id) == 0) return;  // cancelled meanwhile
                }
                fn();
            });
        return id;
    }

    void cancel(TimerId id) override {
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.find(id);
            if (it == timers_.end()) return;
            timer = std::move(it->second);
            timers_.erase(it);
        }
        // Timer objects are not thread-safe: cancel on their own executor.
        asio::post(executor_, [timer] { timer->cancel(); });
    }

  private:
    Executor executor_;
    std::mutex mutex_;
    TimerId next_id_ = 1;
    std::unordered_map<TimerId, std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace

std::shared_ptr<Clock> make_system_clock(Executor executor) {
    return std::make_shared<SystemClock>(std::move(executor));
}

ManualClock::ManualClock(std::int64_t unix_ms_start) : unix_start_(unix_ms_start) {}

TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::int64_t ManualClock::unix_ms() const {
    std::lock_guard lock(mutex_);
    // now_ starts at zero, so a start of 1,700,000,000,000 advanced by 1.5 s gives
    // 1,700,000,001,500.
    return unix_start_ +
           std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
}

TimerId ManualClock::schedule(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const TimerId id = next_id_++;
    // Timers with equal times fire in the order they were scheduled. One already due waits for the
    // next advance(), even one of zero.
    timers_.emplace(when, std::make_pair(id, std::move(fn)));
    return id;
}

void ManualClock::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

// For timers at 10 s and 40 s, advance(30 s) from zero runs the first with now() at 10 s and ends
// at 30 s with the second pending. If the first callback schedules one for 20 s, that fires in the
// same call.
void ManualClock::advance(Duration d) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + d;
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first > target) {
                now_ = target;
                return;
            }
            // A timer set for a time already past must not turn the clock back.
            now_ = std::max(now_, it->first);
            fn = std::move(it->second.second);
            timers_.erase(it);
        }
        fn();  // outside the lock: it may schedule again
    }
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

Task<void> sleep_until(Clock& clock, TimePoint when) {
    Notifier never;
    co_await never.wait_until(clock, when);
}

// The clock is held by reference and must outlive the sleep.
Task<void> sleep_for(Clock& clock, Duration d) {
    co_await sleep_until(clock, clock.now() + d);
}

}  // namespace vantrel::runtime
