// The ThreadSanitizer run's suppressions (tests/tsan.supp) hide only Asio's fenced release of an
// executor's shared target: a race in code that runs while the last copy of an executor is
// released is still reported. Only in the ThreadSanitizer build.
#include <gtest/gtest.h>

// g++ says so with a macro, clang with a feature.
#if defined(__SANITIZE_THREAD__)
#define VANTREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_THREAD_SANITIZER 1
#endif
#endif

#if defined(VANTREL_THREAD_SANITIZER)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

namespace vantrel::runtime {
namespace {

namespace asio = boost::asio;
using Inner = asio::any_io_executor;  // its require and prefer give its own type back

int shared_value = 0;  // written by two threads with nothing between them

// Writes the shared value when the executor that holds it goes away.
struct WritesWhenReleased {
    ~WritesWhenReleased() { shared_value = 2; }
};

// An executor over an io_context's that holds such a writer, as a task's executor holds its
// strand.
class HoldingExecutor {
  public:
    HoldingExecutor(Inner inner, std::shared_ptr<WritesWhenReleased> held)
        : inner_(std::move(inner)), held_(std::move(held)) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> decltype(HoldingExecutor(asio::require(std::declval<const Inner&>(), p), nullptr)) {
        return HoldingExecutor(asio::require(inner_, p), held_);
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> decltype(HoldingExecutor(asio::prefer(std::declval<const Inner&>(), p), nullptr)) {
        return HoldingExecutor(asio::prefer(inner_, p), held_);
    }
    template <class Function>
    void execute(Function&& f) const {
        inner_.execute(std::forward<Function>(f));
    }
    friend bool operator==(const HoldingExecutor& a, const HoldingExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.held_ == b.held_;
    }
    friend bool operator!=(const HoldingExecutor& a, const HoldingExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    std::shared_ptr<WritesWhenReleased> held_;
};

// One thread writes the value; then (seen through a relaxed flag, which orders nothing) the
// last copy of an any_io_executor holding the writer is destroyed here, which writes it again.
[[noreturn]] void race_while_an_executor_is_released() {
    asio::io_context io;
    auto executor = std::make_unique<asio::any_io_executor>(
        HoldingExecutor(io.get_executor(), std::make_shared<WritesWhenReleased>()));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        shared_value = 1;
        written.store(true, std::memory_order_relaxed);
    });
    while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
    executor.reset();
    writer.join();
    // The sanitizer's exit code (66) when it reported something, else 0 (or 1 when the
    // writer's value was not written over); reading the value keeps its writes.
    std::exit(shared_value == 2 ? 0 : 1);
}

TEST(TsanSuppressions, ARaceWhileAnExecutorIsReleasedIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_while_an_executor_is_released(), ::testing::ExitedWithCode(66),
                "ThreadSanitizer: data race");
}

}  // namespace
}  // namespace vantrel::runtime

#endif
