#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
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
// Seen as a heap use after free under AddressSanitizer before the fix. A spawned task resumes
// only after its step ends (its strand), so the waiter is a bare coroutine on the threads.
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
        std::atomic<bool> finished{false};
        boost::asio::co_spawn(io.get_executor(), waiter(std::move(owner), clock, ended),
                              [&finished](std::exception_ptr) { finished = true; });
        ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The initiation is done with the clock once it has cancelled the timer it started.
        for (int i = 0; i < 10000 && (!finished.load() || clock.cancels.load() == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(clock.cancels.load(), 1);
        EXPECT_EQ(clock.now(), TimePoint{});
    }
    work.reset();
    for (auto& t : threads) t.join();
}

// An executor over an io_context whose posts from one chosen thread return only after the
// context's thread has started the posted work: the tail of a real post (waking the context's
// thread) made as late as it can be.
struct SlowPost {
    std::atomic<std::thread::id> from{};
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> gave_up{false};  // the post's work did not start in time
};

// Spins until `flag` is set; false when it is still unset after a generous while, so a fault
// fails the test instead of hanging it.
bool spin_until(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

struct SlowPostExecutor {
    boost::asio::io_context::executor_type inner;
    SlowPost* slow;

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return inner.context();
    }
    static constexpr boost::asio::execution::blocking_t::never_t query(
        boost::asio::execution::blocking_t) noexcept {
        return {};
    }
    SlowPostExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return *this;
    }
    template <class F>
    void execute(F f) const {
        if (std::this_thread::get_id() != slow->from.load()) {
            boost::asio::post(inner, std::move(f));
            return;
        }
        SlowPost* s = slow;
        boost::asio::post(inner, [s, f = std::move(f)]() mutable {
            s->started = true;
            std::move(f)();
        });
        if (!spin_until(s->started)) s->gave_up = true;
        s->returned = true;
    }
    friend bool operator==(const SlowPostExecutor& a, const SlowPostExecutor& b) noexcept {
        return a.inner == b.inner && a.slow == b.slow;
    }
    friend bool operator!=(const SlowPostExecutor& a, const SlowPostExecutor& b) noexcept {
        return !(a == b);
    }
};

// A waiter on a private io_context (as the serial writer's) may end, and its context with it,
// as soon as it resumes: by then the notifying thread must be out of its post to that context.
// ThreadSanitizer saw the notifying thread still inside the post before the fix.
TEST(Notifier, AWaiterResumesOnlyOnceItsNotifierIsDoneWithItsContext) {
    for (int round = 0; round < 50; ++round) {
        SlowPost slow;
        Notifier notifier;
        HookClock clock;
        auto io = std::make_unique<boost::asio::io_context>();
        auto work = boost::asio::make_work_guard(*io);
        // The wait is stored and its initiation done with the notifier's lock: set by work
        // queued from inside the initiation, so it runs once the initiation has returned. (Set
        // inside it, a notify could take the lock first and hold it, in this executor's post,
        // until this context's one thread ran; that thread waits for the lock in the
        // initiation.)
        std::atomic<bool> waiting{false};
        clock.on_schedule = [&waiting, &io] {
            boost::asio::post(*io, [&waiting] { waiting = true; });
        };
        bool returned_at_resume = false;
        auto waiter = [&]() -> Task<void> {
            co_await notifier.wait_until(clock, clock.now() + std::chrono::hours(1));
            returned_at_resume = slow.returned.load();
            work.reset();
        };
        boost::asio::co_spawn(SlowPostExecutor{io->get_executor(), &slow}, waiter(),
                              boost::asio::detached);
        bool stored = false;
        std::thread notifying([&] {
            stored = spin_until(waiting);
            if (stored) slow.from = std::this_thread::get_id();
            notifier.notify();
        });
        io->run();
        notifying.join();
        EXPECT_TRUE(stored) << "round " << round;
        EXPECT_FALSE(slow.gave_up.load()) << "round " << round;
        EXPECT_TRUE(returned_at_resume) << "round " << round;
        io.reset();
    }
}

}  // namespace
}  // namespace vantrel::runtime
