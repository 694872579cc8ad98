// A mutual-exclusion lock for coroutines: waiters queue in order and never block a thread.
// A waiter whose task is cancelled leaves the queue (or passes the lock on) without harm.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "runtime/task.h"

namespace vantrel::runtime {

class AsyncLock {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            std::swap(lock_, o.lock_);
            return *this;
        }
        ~Guard() {
            if (lock_) lock_->release();
        }

      private:
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock();
    ~AsyncLock();
    runtime::Task<Guard> lock();

    struct Waiter;

  private:
    void release();
    void abandon(const std::shared_ptr<Waiter>& w);
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vantrel::runtime
