#include "runtime/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"

namespace vantrel::runtime {

namespace {
const log::Target worker_pool_log{"vantrel_zozi_lib::runtime"};
}

// Shared with the threads, so that a thread left running by abandon() keeps it alive.
struct WorkerPool::Impl {
    const std::size_t max_queued;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;  // posted, not started
    std::size_t running = 0;                  // jobs under way
    bool closing = false;    // join() or abandon() began: the threads end once idle
    bool joined = false;     // join() ended: posts are dropped
    bool abandoned = false;  // the threads end without taking more jobs; posts are dropped
    std::vector<std::thread> threads;

    explicit Impl(std::size_t max) : max_queued(max) {}
};

namespace {

void work(const std::shared_ptr<WorkerPool::Impl>& impl) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(impl->mutex);
            impl->wake.wait(
                lock, [&] { return impl->abandoned || !impl->queue.empty() || impl->closing; });
            if (impl->abandoned || impl->queue.empty()) return;
            job = std::move(impl->queue.front());
            impl->queue.pop_front();
            ++impl->running;
        }
        try {
            job();
        } catch (const std::exception& e) {
            worker_pool_log.error("background job failed: {}", e.what());
        } catch (...) {
            worker_pool_log.error("background job failed");
        }
        job = nullptr;  // what it holds goes before the job counts as done
        std::lock_guard lock(impl->mutex);
        --impl->running;
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued)
    : impl_(std::make_shared<Impl>(max_queued)) {
    const std::size_t n = threads == 0 ? 1 : threads;
    impl_->threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_] { work(impl); });
}

WorkerPool::~WorkerPool() {
    join();
}

bool WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->joined || impl_->abandoned || impl_->queue.size() >= impl_->max_queued)
            return false;
        impl_->queue.push_back(std::move(job));
    }
    impl_->wake.notify_one();
    return true;
}

void WorkerPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) return;  // joined, being joined or abandoned
        impl_->closing = true;
        threads.swap(impl_->threads);
    }
    impl_->wake.notify_all();
    // A job may hold the pool's last owner, so the pool can end on one of its own threads,
    // which can't join itself: that one is let go and ends when its job is done (its loop holds
    // the shared state).
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    std::deque<std::function<void()>> left;  // posted after the last thread ended
    {
        std::lock_guard lock(impl_->mutex);
        impl_->joined = true;
        left.swap(impl_->queue);
    }
}

std::size_t WorkerPool::abandon() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    std::size_t running = 0;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
        impl_->abandoned = true;
        dropped.swap(impl_->queue);
        threads.swap(impl_->threads);
        running = impl_->running;
    }
    impl_->wake.notify_all();
    for (auto& t : threads) t.detach();
    dropped.clear();  // outside the lock: a job's captures may answer a request as they go
    return running;
}

}  // namespace vantrel::runtime
