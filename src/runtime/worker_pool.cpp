#include "runtime/worker_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <mutex>

#include "log/log.h"

namespace vantrel::runtime {

namespace asio = boost::asio;

namespace {
const log::Target worker_pool_log{"vantrel_zozi_lib::runtime"};
}

struct WorkerPool::Impl {
    asio::thread_pool threads;
    const std::size_t max_queued;
    std::mutex mutex;
    std::size_t queued = 0;  // posted, not started
    bool joining = false;    // join() began: a second join returns at once
    bool joined = false;     // join() ended: posts are dropped

    Impl(std::size_t n, std::size_t max) : threads(n == 0 ? 1 : n), max_queued(max) {}
};

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued)
    : impl_(std::make_unique<Impl>(threads, max_queued)) {}

WorkerPool::~WorkerPool() {
    join();
}

bool WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->joined || impl_->queued >= impl_->max_queued) return false;
        ++impl_->queued;
    }
    asio::post(impl_->threads, [impl = impl_.get(), job = std::move(job)] {
        {
            std::lock_guard lock(impl->mutex);
            --impl->queued;
        }
        try {
            job();
        } catch (const std::exception& e) {
            worker_pool_log.error("background job failed: {}", e.what());
        } catch (...) {
            worker_pool_log.error("background job failed");
        }
    });
    return true;
}

void WorkerPool::join() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->joining) return;
        impl_->joining = true;
    }
    impl_->threads.join();
    std::lock_guard lock(impl_->mutex);
    impl_->joined = true;
}

}  // namespace vantrel::runtime
