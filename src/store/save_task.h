// The periodic save of one open radio store, on the asynchronous runtime.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::store {

class Store;

struct SaveTiming {
    std::chrono::milliseconds interval{2000};  // a change is saved by the next tick
    // Refreshes with no change to be saved with wait at most this long (and a tick).
    std::chrono::milliseconds refresh_wait{60000};
};

// Runs `store_save_tick` every `timing.interval`: the first tick at once, and ticks missed while
// the task was held up (the computer slept) at once, one after another, each counting. Holds
// only a weak reference, so it never keeps a released store alive, and ends at the first tick
// after the store is gone.
runtime::Task<void> store_save_task(std::weak_ptr<Store> store,
                                    std::shared_ptr<runtime::Clock> clock, SaveTiming timing);

}  // namespace vantrel::store
