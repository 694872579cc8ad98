// The managed states: one shared value per type, registered by the setup step before the window
// shows and looked up by type from any thread afterwards.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace vantrel::app {

class StateRegistry {
  public:
    // Registers `state` under its type; false (and nothing changes) when that type is taken.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)))
            .second;
    }

    // The state of type T, or null when it was never registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vantrel::app
