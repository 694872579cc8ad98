// The one waiting primitive under every channel: a sticky wake-up for a single waiter.
#pragma once

#include <memory>
#include <optional>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::runtime {

enum class WaitStatus { notified, timed_out };

class Notifier {
  public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Wakes the waiter, or the next wait when nobody waits. Safe from any thread.
    void notify();
    // Completes when notified (consuming the wake-up) or, given a clock and a deadline,
    // at the deadline. One waiter at a time. Cancellation ends it with operation_aborted.
    Task<WaitStatus> wait();
    Task<WaitStatus> wait_until(Clock& clock, TimePoint deadline);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vantrel::runtime
