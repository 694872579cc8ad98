/*
 * Checks when and in what order timers fire, on a manual clock that moves only when advanced and
 * on a real runtime's clock. The manual clock runs due callbacks within advance, so results can be
 * read straight after it. The runtime tests wait on a promise for at most 10 seconds, so a timer
 * that never fires fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "run_util.h"
#include "runtime/clock.h"
#include "support/sanitizers.h"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, RunsASixtySecondTimerWithoutWaiting) {
    boost::asio::io_context io;
    ManualClock clock;
    const auto start_ms = clock.unix_ms();
    auto h = spawn(io.get_executor(), [](ManualClock& c) -> Task<std::int64_t> {
        co_await sleep_for(c, 60s);
        co_return c.unix_ms();
    }(clock));
    // The coroutine registers its timer only when it first runs, so this must come before the
    // clock moves.
    testing::poll(io);
    clock.advance(59s);
    testing::poll(io);
    EXPECT_FALSE(h.finished());
    clock.advance(1s);
    auto r = testing::finish(io, h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r - start_ms, 60'000);
}

TEST(ManualClock, FiresTimersInTimeOrderIncludingOnesScheduledWhileAdvancing) {
    ManualClock clock;
    std::vector<int> order;
    const auto t0 = clock.now();
    clock.schedule(t0 + 3s, [&] { order.push_back(3); });
    clock.schedule(t0 + 1s, [&] {
        order.push_back(1);
        // Inside a callback the clock shows that timer's own time, t0 + 1s, so this one is due at
        // t0 + 2s and runs before the 3s timer. Were it already t0 + 10s, the new timer would miss
        // this advance.
        clock.schedule(clock.now() + 1s, [&] { order.push_back(2); });
    });
    const auto cancelled = clock.schedule(t0 + 2s, [&] { order.push_back(99); });
    clock.cancel(cancelled);
    clock.advance(10s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.now(), t0 + 10s);
    EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(SystemClock, TimerFiresOnTheRuntime) {
    Runtime rt(1, 1);
    std::promise<void> fired;
    rt.clock().schedule(rt.clock().now() + 1ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}

// The runtime's first timer may come while every descriptor is taken (a burst of connections):
// the runtime has its timer machinery, and the descriptor it needs, from the start.
TEST(SystemClock, AFirstTimerNeedsNoNewDescriptor) {
    // The sanitizers check memory through a pipe of their own.
    if (vantrel::runs_sanitized()) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
    Runtime rt(1, 1);
    // A low limit, so that taking every descriptor is quick.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    // Only the soft limit drops, so the process may raise it again afterwards.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // Confirms that the loop stopped for lack of descriptors and not for another open error.
    ASSERT_EQ(errno, EMFILE);
    std::promise<void> fired;
    bool scheduled = false;
    try {
        rt.clock().schedule(rt.clock().now() + 1ms, [&] { fired.set_value(); });
        scheduled = true;
    } catch (const std::exception& e) {
        // Records the failure without returning, so the descriptors and the limit are still
        // restored below.
        ADD_FAILURE() << e.what();
    }
    for (const int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vantrel::runtime
