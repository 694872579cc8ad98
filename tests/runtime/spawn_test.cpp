#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "run_util.h"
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
    auto previous = log::set_sink_for_tests(sink, log::parse_filter("error"));
    boost::asio::io_context io;
    auto r = testing::run_to_end(io, []() -> Task<int> {
        throw std::runtime_error("radio vanished");
        co_return 1;
    }());
    log::set_sink_for_tests(previous, log::parse_filter("info"));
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
