/*
 * Threads started by the constructor sleep on one condition variable until a job or the stop flag
 * appears. The mutex guards the queue and the flag, and jobs run outside it.
 */
#include "app/worker_pool.h"

#include "log/log.h"

namespace vantrel::app {

namespace {
const log::Target lg{"vantrel_zozi_lib::app"};
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // All threads must wake, since join would wait forever for one still asleep.
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

bool WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.size() >= max_queued_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means the pool is stopping; jobs still queued are run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // An exception leaving a thread's function would end the program.
        try {
            job();
        } catch (const std::exception& e) {
            lg.error("background job failed: {}", e.what());
        } catch (...) {
            lg.error("background job failed");
        }
    }
}

}  // namespace vantrel::app
