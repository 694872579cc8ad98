#include "store/save_task.h"

#include <cstdint>

#include "store/store.h"

namespace vantrel::store {

runtime::Task<void> store_save_task(std::weak_ptr<Store> store,
                                    std::shared_ptr<runtime::Clock> clock,
                                    std::chrono::milliseconds interval) {
    std::uint32_t ticks = 0;
    auto next = clock->now();
    for (;;) {
        if (next > clock->now()) co_await runtime::sleep_until(*clock, next);
        next += interval;
        if (!store_save_tick(store, ticks)) co_return;
    }
}

}  // namespace vantrel::store
