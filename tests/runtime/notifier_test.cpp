#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/clock.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"

namespace vantrel::runtime {
namespace {

// A manual clock that runs a hook inside `schedule`: a wait starting its timer is still in
// its initiation, so the hook can complete the wait at exactly that moment.
class HookClock final : public Clock {
  public:
    std::function<void()> on_schedule;

    TimePoint now() const override { return inner_.now(); }
    std::int64_t unix_ms() const override { return inner_.unix_ms(); }
    TimerId schedule(TimePoint when, std::function<void()> fn) override {
        if (on_schedule) std::exchange(on_schedule, nullptr)();
        return inner_.schedule(when, std::move(fn));
    }
    void cancel(TimerId id) override {
        inner_.cancel(id);
        ++cancels;
    }
    // The initiation's last use of the clock is cancelling the timer it started too late.
    std::atomic<int> cancels{0};

  private:
    ManualClock inner_;
};

// The waiter is completed, resumed on another thread and gone (with its Notifier) before its
// initiation has finished starting the timer; the initiation must not touch what it freed.
// Seen as a heap use after free under AddressSanitizer before the fix.
TEST(Notifier, AWaitCompletedWhileItStartsItsTimerOutlivesItsWaiter) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    for (int round = 0; round < 20; ++round) {
        HookClock clock;
        std::promise<void> ended;
        auto ended_future = ended.get_future().share();
        auto owner = std::make_unique<Notifier>();
        Notifier* notifier = owner.get();
        clock.on_schedule = [notifier, ended_future] {
            notifier->notify();
            // Another runtime thread resumes the waiter meanwhile, which frees the Notifier.
            ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        };
        auto waiter = [](std::unique_ptr<Notifier> n, HookClock& c,
                         std::promise<void>& done) -> Task<void> {
            const auto status = co_await n->wait_until(c, c.now() + std::chrono::hours(1));
            EXPECT_EQ(status, WaitStatus::notified);
            n.reset();
            done.set_value();
        };
        auto handle = spawn(io.get_executor(), waiter(std::move(owner), clock, ended), "waiter");
        ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The initiation is done with the clock once it has cancelled the timer it started.
        for (int i = 0; i < 10000 && (!handle.finished() || clock.cancels.load() == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(handle.finished());
        EXPECT_EQ(clock.cancels.load(), 1);
        EXPECT_EQ(clock.now(), TimePoint{});
    }
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vantrel::runtime
