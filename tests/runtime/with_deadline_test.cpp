/*
 * Checks that a task raced against a limit on a hand-moved clock gives its value or nothing, and
 * that the loser goes no further. The last part checks the macros that hand a failed Result up
 * through plain functions and coroutines. Tasks run only while the test drives the io_context, so
 * a clock step shows its effect after the next poll.
 */
#include <gtest/gtest.h>

#include "run_util.h"
#include "runtime/notifier.h"
#include "runtime/with_deadline.h"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> answer_after(Clock& clock, Duration d, int value) {
    co_await sleep_for(clock, d);
    co_return value;
}

TEST(WithDeadline, GivesTheValueOrNothingAtTheLimitOnTheClock) {
    struct Case {
        Duration work;
        std::optional<int> expected;
    };
    for (const Case& c : {Case{7s, 42}, Case{9s, std::nullopt}}) {
        boost::asio::io_context io;
        ManualClock clock;
        auto h =
            spawn(io.get_executor(), with_deadline(clock, 8s, answer_after(clock, c.work, 42)));
        testing::poll(io);
        // One millisecond short of the limit, the 7 s task has already answered and the 9 s one is
        // undecided.
        clock.advance(7999ms);
        testing::poll(io);
        EXPECT_EQ(h.finished(), c.expected.has_value());
        clock.advance(1ms);
        auto r = testing::finish(io, h);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(clock.pending_timers(), 0u) << "the loser's timer is cancelled";
    }
}

TEST(WithDeadline, CancelsTheTaskThatLost) {
    boost::asio::io_context io;
    ManualClock clock;
    Notifier never;
    bool ran_past_wait = false;
    // The references are parameters, not captures: the closure dies with this statement, while the
    // coroutine frame keeps its parameters.
    auto body = [](Notifier& n, bool& past) -> Task<void> {
        co_await n.wait();
        past = true;
    }(never, ran_past_wait);
    auto h = spawn(io.get_executor(), with_deadline(clock, 1s, std::move(body)));
    testing::poll(io);
    clock.advance(1s);
    auto r = testing::finish(io, h);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    never.notify();
    testing::poll(io);
    EXPECT_FALSE(ran_past_wait);
}

Result<int> half(int v) {
    if (v % 2) return fail("odd");
    return v / 2;
}

Result<int> quarter(int v) {
    const int h = VANTREL_TRY_VALUE(half(v));
    return VANTREL_TRY_VALUE(half(h));
}

Task<Result<int>> co_quarter(int v) {
    VANTREL_CO_TRY_ASSIGN(h, half(v));
    // Called only for its failure: 6 gives 3, which is odd.
    VANTREL_CO_TRY(half(h));
    co_return h / 2;
}

TEST(Try, ValueFormsReadStraightDown) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).message(), "odd");
    boost::asio::io_context io;
    auto a = testing::run_to_end(io, co_quarter(8));
    auto b = testing::run_to_end(io, co_quarter(6));
    // The outer result belongs to the run, the inner one to the coroutine, so b is ok although it
    // holds a failure.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(**a, 2);
    EXPECT_EQ(b->message(), "odd");
}

}  // namespace
}  // namespace vantrel::runtime
