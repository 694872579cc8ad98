// The pool's queue bound, its draining on join, and a throwing job that leaves the pool going.
#include "runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace vantrel::runtime {
namespace {

TEST(WorkerPool, BoundedQueueAndDrainOnStop) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::atomic<int> done{0};
    {
        WorkerPool pool(1, 2);
        ASSERT_TRUE(pool.post([&] {
            std::unique_lock l(m);
            started = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
            ++done;
        }));
        {
            std::unique_lock l(m);
            cv.wait(l, [&] { return started; });
        }
        EXPECT_TRUE(pool.post([&] { ++done; }));
        EXPECT_TRUE(pool.post([&] { ++done; }));
        EXPECT_FALSE(pool.post([&] { ++done; }));  // the queue holds two
        {
            std::lock_guard l(m);
            release = true;
        }
        cv.notify_all();
    }
    EXPECT_EQ(done.load(), 3);  // queued jobs ran before the pool stopped
}

TEST(WorkerPool, AThrowingJobLeavesThePoolGoingAndAnEndedPoolRefuses) {
    std::atomic<int> done{0};
    WorkerPool pool(1);
    EXPECT_TRUE(pool.post([] { throw std::runtime_error("broken"); }));
    EXPECT_TRUE(pool.post([&] { ++done; }));
    pool.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_FALSE(pool.post([&] { ++done; }));
    pool.join();  // again: nothing to do
    EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace vantrel::runtime
