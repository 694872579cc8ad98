// All "now" reads and timers go through a Clock, so tests can run minutes of protocol in
// milliseconds with the manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/task.h"

namespace vantrel::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using TimerId = std::uint64_t;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Milliseconds since the Unix epoch, for records, the store and events.
    virtual std::int64_t unix_ms() const = 0;
    // Calls `fn` once at or after `when`, on a runtime thread (real clock) or inside
    // `advance` (manual clock). Cancelling an id that already fired does nothing.
    virtual TimerId schedule(TimePoint when, std::function<void()> fn) = 0;
    virtual void cancel(TimerId id) = 0;
};

// The real clock; its timers run on `executor`.
std::shared_ptr<Clock> make_system_clock(Executor executor);

// A clock that moves only when a test says so.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t unix_ms_start = 1'700'000'000'000);
    TimePoint now() const override;
    std::int64_t unix_ms() const override;
    TimerId schedule(TimePoint when, std::function<void()> fn) override;
    void cancel(TimerId id) override;

    // Moves time forward by `d`, firing due timers in time order (timers that fired ones
    // schedule within the window fire too). Callbacks run on the calling thread.
    void advance(Duration d);
    std::size_t pending_timers() const;

  private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::int64_t unix_start_;
    TimerId next_id_ = 1;
    std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
};

// Completes after `d` (or at `when`) on `clock`. Cancellable.
Task<void> sleep_for(Clock& clock, Duration d);
Task<void> sleep_until(Clock& clock, TimePoint when);

}  // namespace vantrel::runtime
