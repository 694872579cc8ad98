// Broadcast channel: every receiver sees what is published after it subscribed. The buffer
// holds `capacity` items; a receiver that falls further behind loses the oldest ones and is
// told how many it missed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/notifier.h"
#include "runtime/subscribers.h"

namespace vantrel::runtime {

// The result of one receive. A default-made one means closed, which try_recv() relies on.
template <class T>
struct BroadcastItem {
    enum class Kind { item, lagged, closed };
    Kind kind = Kind::closed;
    std::optional<T> item;     // kind item
    std::uint64_t missed = 0;  // kind lagged
};

template <class T>
class Broadcast {
    // One receiver's wake-up and read position. `next` is the sequence number of the item it reads
    // next, guarded by the State's mutex.
    struct Sub {
        Notifier notifier;
        std::uint64_t next = 0;
    };
    struct State {
        std::mutex mutex;
        std::size_t capacity = 1;
        std::deque<T> buffer;
        std::uint64_t first_seq = 0;  // sequence number of buffer.front()
        std::size_t senders = 0;
        bool closed = false;
        // Weak, so a dropped Receiver isn't kept alive by the channel.
        std::vector<std::weak_ptr<Sub>> subs;

        // One past the newest item: with first_seq 5 and three items buffered it is 8, and the
        // readable numbers are 5 to 7.
        std::uint64_t end_seq() const { return first_seq + buffer.size(); }
    };

  public:
    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        // Tries before each wait, since a wake-up may be left over from an item already read. One
        // published between the try and the wait is kept by the sticky notifier. Needs a Receiver
        // made by subscribe(), as a default-made one has no state.
        Task<BroadcastItem<T>> recv() {
            for (;;) {
                if (auto r = try_recv()) co_return std::move(*r);
                co_await sub_->notifier.wait();
            }
        }
        // Nullopt when nothing is waiting and the channel is open.
        std::optional<BroadcastItem<T>> try_recv() {
            std::lock_guard lock(st_->mutex);
            // With capacity 2 and five items sent to a receiver still at 0, the buffer holds 3 and
            // 4 and first_seq is 3. This call reports 3 missed and moves to 3; the next two calls
            // return the items.
            if (sub_->next < st_->first_seq) {
                BroadcastItem<T> r{BroadcastItem<T>::Kind::lagged, {}, st_->first_seq - sub_->next};
                sub_->next = st_->first_seq;
                return r;
            }
            if (sub_->next < st_->end_seq()) {
                // Copied rather than moved, because other receivers may still have to read the
                // same item.
                BroadcastItem<T> r{BroadcastItem<T>::Kind::item,
                                   st_->buffer[sub_->next - st_->first_seq], 0};
                ++sub_->next;
                return r;
            }
            // Checked after the buffer, so items left behind are read before the end is reported.
            if (st_->closed || st_->senders == 0) return BroadcastItem<T>{};
            return std::nullopt;
        }

      private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> st, std::shared_ptr<Sub> sub)
            : st_(std::move(st)), sub_(std::move(sub)) {}
        std::shared_ptr<State> st_;
        std::shared_ptr<Sub> sub_;
    };

    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& o) : st_(o.st_) { add(); }
        // The count stays as it is: the moved-from sender has a null state, and its destructor
        // skips the decrement.
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        // Takes its argument by value, so the swapped-out state leaves with `o`, whose destructor
        // gives up that sender's place in the count.
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        ~Sender() {
            if (!st_) return;
            bool last;
            {
                std::lock_guard lock(st_->mutex);
                last = --st_->senders == 0;
            }
            // Receivers asleep in recv() must look again to find that no sender is left. Woken
            // after the lock is released, because wake_all() hands the same mutex to
            // wake_subscribers.
            if (last) wake_all();
        }

        // Publishes a copy to every receiver; returns how many receivers there are.
        std::size_t send(T item) const {
            std::size_t receivers;
            {
                std::lock_guard lock(st_->mutex);
                // After close() the item is dropped and no receiver is woken.
                if (st_->closed) return 0;
                st_->buffer.push_back(std::move(item));
                // One item came in, so dropping one is enough to get back to capacity. Raising
                // first_seq with it keeps the numbers of the remaining items unchanged.
                if (st_->buffer.size() > st_->capacity) {
                    st_->buffer.pop_front();
                    ++st_->first_seq;
                }
                receivers = live_subscribers(st_->subs).size();
            }
            wake_all();
            return receivers;
        }
        // The start position and the registration share one lock, so no item can slip in between:
        // earlier ones are not seen, later ones all count.
        Receiver subscribe() const {
            auto sub = std::make_shared<Sub>();
            std::lock_guard lock(st_->mutex);
            sub->next = st_->end_seq();
            st_->subs.push_back(sub);
            return Receiver(st_, std::move(sub));
        }
        // Receivers still get what is buffered, then "closed".
        void close() const {
            {
                std::lock_guard lock(st_->mutex);
                st_->closed = true;
            }
            wake_all();
        }

      private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { add(); }
        void add() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
        void wake_all() const { wake_subscribers(st_->mutex, st_->subs); }
        std::shared_ptr<State> st_;
    };

    static Sender create(std::size_t capacity) {
        auto st = std::make_shared<State>();
        // With a capacity of 0, send() would drop each item as soon as it was added.
        st->capacity = capacity == 0 ? 1 : capacity;
        return Sender(std::move(st));
    }
};

}  // namespace vantrel::runtime
