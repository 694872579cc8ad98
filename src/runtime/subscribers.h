// The receivers of a channel that many may watch (broadcast, watch): each holds its Sub, the
// channel only a weak reference, so a receiver that is gone simply drops out of the list.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::runtime {

// The subscribers still alive; the gone ones leave the list. The caller holds the channel's lock.
template <class Sub>
std::vector<std::shared_ptr<Sub>> live_subscribers(std::vector<std::weak_ptr<Sub>>& subs) {
    std::vector<std::shared_ptr<Sub>> live;
    for (auto it = subs.begin(); it != subs.end();) {
        if (auto s = it->lock()) {
            live.push_back(std::move(s));
            ++it;
        } else {
            it = subs.erase(it);
        }
    }
    return live;
}

// Wakes every live subscriber; the list is read under `mutex`, the wake-ups are sent outside it.
template <class Sub>
void wake_subscribers(std::mutex& mutex, std::vector<std::weak_ptr<Sub>>& subs) {
    std::vector<std::shared_ptr<Sub>> live;
    {
        std::lock_guard lock(mutex);
        live = live_subscribers(subs);
    }
    for (auto& s : live) s->notifier.notify();
}

}  // namespace vantrel::runtime
