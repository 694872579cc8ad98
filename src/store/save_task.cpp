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
    if (!store || (!store->dirty() && !store->refreshed())) return false;
    auto conn = store->lock();
    auto stmt =
        conn->prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    if (!stmt || !stmt->step().value_or(false)) return false;
    return stmt->column_int64(0).value_or(0) > kInlineSaveBytes;
}

}  // namespace

runtime::Task<void> store_save_task(std::weak_ptr<Store> store,
                                    std::shared_ptr<runtime::Clock> clock, SaveTiming timing) {
    SaveTicks ticks;
    auto next = clock->now();
    for (;;) {
        if (next > clock->now()) co_await runtime::sleep_until(*clock, next);
        next += timing.interval;
        const auto now = clock->now();
        const auto tick = [&] { return store_save_tick(store, ticks, now, timing.refresh_wait); };
        bool alive = false;
        if (large_unsaved(store)) {
            auto blocking = runtime::run_blocking(tick);
            alive = co_await std::move(blocking);
        } else {
            alive = tick();
        }
        if (!alive) co_return;
    }
}

}  // namespace vantrel::store
