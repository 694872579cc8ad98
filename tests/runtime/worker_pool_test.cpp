// The pool's queue bound, its draining on join, and a throwing job that leaves the pool going.
#include "runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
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

// A quit can't wait for a job that may take minutes: abandoning drops what waits, refuses more
// and returns while the running job still runs; that job then finishes on its own.
TEST(WorkerPool, AbandonReturnsAtOnceDroppingTheQueuedJobsWhileOneStillRuns) {
    auto m = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto started = std::make_shared<bool>(false), release = std::make_shared<bool>(false),
         finished = std::make_shared<bool>(false);
    auto later = std::make_shared<std::atomic<int>>(0);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        WorkerPool pool(1);
        ASSERT_TRUE(pool.post([=] {
            std::unique_lock l(*m);
            *started = true;
            cv->notify_all();
            cv->wait(l, [&] { return *release; });
            *finished = true;
            cv->notify_all();
        }));
        {
            std::unique_lock l(*m);
            cv->wait(l, [&] { return *started; });
        }
        ASSERT_TRUE(pool.post([held = std::move(held), later] { ++*later; }));
        EXPECT_EQ(pool.abandon(), 1u);
        EXPECT_TRUE(watch.expired());  // the queued job and what it held are gone, unrun
        EXPECT_FALSE(pool.post([later] { ++*later; }));
    }  // the destructor does not wait either
    {
        std::lock_guard l(*m);
        EXPECT_FALSE(*finished);
        *release = true;
    }
    cv->notify_all();
    std::unique_lock l(*m);
    EXPECT_TRUE(cv->wait_for(l, std::chrono::seconds(30), [&] { return *finished; }));
    EXPECT_EQ(later->load(), 0);
}

// A job may hold the last owner of its own pool (a command's job holding the App that owns the
// pool it runs on): the pool then ends from one of its threads, which can't join itself. The
// other threads are joined, and the job's own thread ends once the job is done.
TEST(WorkerPool, APoolWhoseLastOwnerIsItsOwnJobEndsFromThatJob) {
    auto m = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto started = std::make_shared<bool>(false), release = std::make_shared<bool>(false),
         gone = std::make_shared<bool>(false);
    struct Owner {
        std::shared_ptr<WorkerPool> pool;
        std::shared_ptr<std::mutex> m;
        std::shared_ptr<std::condition_variable> cv;
        std::shared_ptr<bool> gone;
        ~Owner() {
            pool.reset();  // joins the other threads from this pool's own thread
            std::lock_guard l(*m);
            *gone = true;
            cv->notify_all();
        }
    };
    auto pool = std::make_shared<WorkerPool>(3);
    auto owner = std::make_shared<Owner>(Owner{pool, m, cv, gone});
    ASSERT_TRUE(pool->post([m, cv, started, release, owner = std::move(owner)]() mutable {
        std::unique_lock l(*m);
        *started = true;
        cv->notify_all();
        cv->wait(l, [&] { return *release; });
    }));
    pool.reset();  // the job holds the last owner now
    {
        std::unique_lock l(*m);
        ASSERT_TRUE(cv->wait_for(l, std::chrono::seconds(30), [&] { return *started; }));
        *release = true;
    }
    cv->notify_all();
    std::unique_lock l(*m);
    EXPECT_TRUE(cv->wait_for(l, std::chrono::seconds(30), [&] { return *gone; }));
}

}  // namespace
}  // namespace vantrel::runtime
