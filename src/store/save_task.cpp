#include "store/save_task.h"

#include <cstdint>

#include "runtime/runtime.h"
#include "store/store.h"

namespace vantrel::store {

namespace {

// Above this database size a save (serialising, sealing, writing: seconds at a million
// messages) runs on the blocking pool rather than holding up a runtime thread.
constexpr std::int64_t kInlineSaveBytes = 4 << 20;

bool large_unsaved(const std::weak_ptr<Store>& weak) {
    auto store = weak.lock();
    if (!store || !store->dirty()) return false;
    auto conn = store->lock();
    auto stmt = conn->prepare(
        "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    if (!stmt || !stmt->step().value_or(false)) return false;
    return stmt->column_int64(0).value_or(0) > kInlineSaveBytes;
}

}  // namespace

runtime::Task<void> store_save_task(std::weak_ptr<Store> store,
                                    std::shared_ptr<runtime::Clock> clock,
                                    std::chrono::milliseconds interval) {
    std::uint32_t ticks = 0;
    auto next = clock->now();
    for (;;) {
        if (next > clock->now()) co_await runtime::sleep_until(*clock, next);
        next += interval;
        bool alive = false;
        if (large_unsaved(store)) {
            auto blocking = runtime::run_blocking([&] { return store_save_tick(store, ticks); });
            alive = co_await std::move(blocking);
        } else {
            alive = store_save_tick(store, ticks);
        }
        if (!alive) co_return;
    }
}

}  // namespace vantrel::store
