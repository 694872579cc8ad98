/*
 * Races a task against a sleep on the given clock; a relative limit is first turned into a
 * deadline by adding it to the clock's present time.
 */
#include "runtime/with_deadline.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vantrel::runtime {

Task<bool> with_deadline_at(Clock& clock, TimePoint deadline, Task<void> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto timer = sleep_until(clock, deadline);
    auto raced = std::move(task) || std::move(timer);
    const auto winner = co_await std::move(raced);
    // Index 0 is the left operand of ||, the task; the timer gives 1.
    co_return winner.index() == 0;
}

Task<bool> with_deadline(Clock& clock, Duration limit, Task<void> task) {
    co_return co_await with_deadline_at(clock, clock.now() + limit, std::move(task));
}

}  // namespace vantrel::runtime
