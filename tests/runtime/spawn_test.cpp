#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/log.h"
#include "run_util.h"
#include "runtime/notifier.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace vantrel::runtime {
namespace {

struct Captured : log::Sink {
    std::vector<std::string> lines;
    void write(std::string_view, log::Level, std::string_view m) override { lines.emplace_back(m); }
};

TEST(Spawn, AnExceptionIsLoggedAndBecomesTheJoinReason) {
    auto sink = std::make_shared<Captured>();
    auto logged = log::set_sink_for_tests(sink, log::parse_filter("error"));
    boost::asio::io_context io;
    auto r = testing::run_to_end(io, []() -> Task<int> {
        throw std::runtime_error("radio vanished");
        co_return 1;
    }());
    logged.restore();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "task failed: radio vanished");
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_NE(sink->lines[0].find("radio vanished"), std::string::npos);
}

TEST(Spawn, AbortEndsATaskAtItsNextWait) {
    boost::asio::io_context io;
    auto [tx, rx] = OneShot<int>::create();
    auto h = spawn(io.get_executor(), [](OneShot<int>::Receiver rx) -> Task<int> {
        auto v = co_await rx.get();  // never sent
        co_return v.value_or(-1);
    }(std::move(rx)));
    testing::poll(io);
    EXPECT_FALSE(h.finished());
    h.abort();
    auto r = testing::finish(io, h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "task was aborted");
}

// Both sides of a race end at the abort, and asio reports the pair as one "multiple exceptions":
// still an abort, and nothing for the error log.
TEST(Spawn, AnAbortDuringARaceEndsAsAbortedWithoutAnError) {
    auto sink = std::make_shared<Captured>();
    auto logged = log::set_sink_for_tests(sink, log::parse_filter("error"));
    boost::asio::io_context io;
    Notifier never, nor;
    auto h = spawn(io.get_executor(), [](Notifier& a, Notifier& b) -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (a.wait() || b.wait());
    }(never, nor));
    testing::poll(io);
    EXPECT_FALSE(h.finished());
    h.abort();
    auto r = testing::finish(io, h);
    logged.restore();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "task was aborted");
    EXPECT_EQ(sink->lines, std::vector<std::string>{});
}

TEST(Spawn, BlockingWorkRunsOffTheRuntimeThread) {
    Runtime rt(1, 1);
    std::promise<std::pair<std::thread::id, std::thread::id>> ids;
    spawn(rt.executor(),
          [](std::promise<std::pair<std::thread::id, std::thread::id>>& p) -> Task<void> {
              const auto here = std::this_thread::get_id();
              const auto there = co_await run_blocking([] { return std::this_thread::get_id(); });
              p.set_value({here, there});
          }(ids));
    auto f = ids.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [here, there] = f.get();
    EXPECT_NE(here, there);
}

// Two waits raced on a runtime of several threads: the winner's completion cancels the loser,
// which may at that moment be starting its wait or being woken on another thread. Crashed (or,
// under AddressSanitizer, used freed memory) while a task's steps could run on several threads.
TEST(Spawn, TwoWaitsRacedOnSeveralThreadsEndWithoutHarm) {
    constexpr int kTasks = 4;
    constexpr int kRounds = 5000;
    Runtime rt(4, 1);
    std::array<Notifier, 2 * kTasks> notifiers;
    std::atomic<bool> done{false};
    std::thread notifying([&] {
        while (!done)
            for (auto& n : notifiers) n.notify();
    });
    std::vector<JoinHandle<int>> racing;
    for (int t = 0; t < kTasks; ++t)
        racing.push_back(spawn(rt.executor(), [](Notifier& a, Notifier& b) -> Task<int> {
            using namespace boost::asio::experimental::awaitable_operators;
            int rounds = 0;
            for (; rounds < kRounds; ++rounds) {
                auto raced = a.wait() || b.wait();
                co_await std::move(raced);
            }
            co_return rounds;
        }(notifiers[2 * t], notifiers[2 * t + 1])));
    for (auto& h : racing) {
        const auto r = block_on(h.join());
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(*r, kRounds);
    }
    done = true;
    notifying.join();
}

// An abort that reaches a task while it runs without waiting, after which its body returns
// normally: the task ends with its value. Ended the process (an exception thrown past every
// handler at the task's end) while the abort could land on another thread mid-step.
TEST(Spawn, AnAbortedTaskWhoseBodyReturnsNormallyEndsWithItsValue) {
    Runtime rt(2, 1);
    std::atomic<bool> running{false};
    auto h = spawn(rt.executor(), [](std::atomic<bool>& running) -> Task<int> {
        running = true;
        // Runs on without a wait until the abort has reached the task; the bound only ends the
        // test where the abort is held back until the task waits or ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        for (;;) {
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) break;
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
        co_return 7;
    }(running));
    while (!running) std::this_thread::yield();
    h.abort();
    const auto r = block_on(h.join());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, 7);
}

// Tasks aborted as soon as they are spawned, on several threads: each ends as aborted (the
// abort may not overtake the task's start and so end the process).
TEST(Spawn, ATaskAbortedAsItStartsEndsAsAborted) {
    Runtime rt(4, 1);
    for (int round = 0; round < 300; ++round) {
        Notifier never;
        auto h = spawn(rt.executor(), [](Notifier& n) -> Task<int> {
            co_await n.wait();
            co_return 1;
        }(never));
        h.abort();
        // Bounded: an abort that overtook the start once left the task without an outcome.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!h.finished() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_TRUE(h.finished()) << "round " << round;
        const auto r = block_on(h.join());
        ASSERT_FALSE(r.ok()) << "round " << round;
        EXPECT_EQ(r.message(), "task was aborted") << "round " << round;
    }
}

// A task spawned on its parent's executor runs beside the parent, not held behind its steps:
// here the parent's step wakes the child and waits, without giving up its thread, for it.
TEST(Spawn, AChildSpawnedOnItsParentsExecutorRunsBesideIt) {
    Runtime rt(2, 1);
    auto parent = spawn(rt.executor(), []() -> Task<bool> {
        Notifier wake;
        std::atomic<bool> child_ran{false};
        const auto ex = co_await boost::asio::this_coro::executor;
        (void)spawn(ex, [](Notifier& wake, std::atomic<bool>& ran) -> Task<void> {
            co_await wake.wait();
            ran = true;
        }(wake, child_ran));
        wake.notify();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!child_ran && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        co_return child_ran.load();
    }());
    const auto ran = block_on(parent.join());
    ASSERT_TRUE(ran.ok()) << ran.message();
    EXPECT_TRUE(*ran);
}

// The waiting thread gets the value, or the exception that ended the task (not a wait forever).
TEST(BlockOn, GivesTheValueOrThrowsTheTasksException) {
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 42; }()), 42);
    int ran = 0;
    block_on([](int& ran) -> Task<void> {
        ++ran;
        co_return;
    }(ran));
    EXPECT_EQ(ran, 1);
    EXPECT_THROW(block_on([]() -> Task<int> {
                     throw std::runtime_error("boom");
                     co_return 0;
                 }()),
                 std::runtime_error);
}

}  // namespace
}  // namespace vantrel::runtime
