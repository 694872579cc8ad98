/*
 * Passes one lock between coroutines in order of arrival. lock() takes a free lock at once, or
 * queues a Waiter and suspends until release(), run by a Guard's destructor, grants it the lock.
 * The mutex covers held_, the queue and the granted flags, and is not held across a co_await.
 */
#include "runtime/async_lock.h"

#include <algorithm>

#include "runtime/notifier.h"

namespace vantrel::runtime {

struct AsyncLock::Waiter {
    runtime::Notifier wake;
    bool granted = false;  // under the lock's mutex
};

AsyncLock::AsyncLock() = default;
AsyncLock::~AsyncLock() = default;

runtime::Task<AsyncLock::Guard> AsyncLock::lock() {
    auto w = std::make_shared<Waiter>();
    {
        std::lock_guard g(mutex_);
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
        waiters_.push_back(w);
    }
    // Runs when the wait is cancelled: leave the queue, or pass on a lock granted meanwhile.
    struct Leave {
        AsyncLock* lock;
        std::shared_ptr<Waiter> w;
        bool done = false;
        ~Leave() {
            if (!done) lock->abandon(w);
        }
    } leave{this, w};
    // A grant made between this check and the wait isn't lost, because the Notifier keeps its
    // wake-up.
    for (;;) {
        {
            std::lock_guard g(mutex_);
            if (w->granted) break;
        }
        co_await w->wake.wait();
    }
    // From here the Guard owes the release; without this line abandon() would release the lock a
    // second time.
    leave.done = true;
    co_return Guard(this);
}

void AsyncLock::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard g(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;  // the lock passes directly; held_ stays true
    }
    next->wake.notify();
}

// With A holding and B, C queued, a B cancelled before its grant is just removed. Cancelled after
// it, B owns the lock, so release() must hand it to C or C would wait forever.
void AsyncLock::abandon(const std::shared_ptr<Waiter>& w) {
    bool granted;
    {
        std::lock_guard g(mutex_);
        granted = w->granted;
        if (!granted)
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    }
    if (granted) release();
}

}  // namespace vantrel::runtime
