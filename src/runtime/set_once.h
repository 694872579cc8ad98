// A cell that is filled at most once with a weak reference to a state built later than the
// one that reads it (the mesh sink exists before the survey state and the script engine).
// Readers never block: an empty cell, or a state that no longer exists, reads as null.
#pragma once

#include <atomic>
#include <memory>

namespace vantrel::runtime {

template <class T>
class SetOnceCell {
  public:
    // Fills the cell; false, and nothing changes, when it was filled before.
    bool set(std::weak_ptr<T> value) {
        int expected = kEmpty;
        if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel))
            return false;
        value_ = std::move(value);
        state_.store(kFull, std::memory_order_release);
        return true;
    }

    std::shared_ptr<T> get() const {
        if (state_.load(std::memory_order_acquire) != kFull) return nullptr;
        return value_.lock();
    }

  private:
    static constexpr int kEmpty = 0;
    static constexpr int kWriting = 1;  // a reader sees the cell as empty until the write ends
    static constexpr int kFull = 2;
    std::atomic<int> state_{kEmpty};
    std::weak_ptr<T> value_;  // written once, before state_ turns kFull
};

}  // namespace vantrel::runtime
