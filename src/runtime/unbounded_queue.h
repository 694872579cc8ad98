// Multi-producer, single-consumer queue. Pushing never blocks (serial reader threads push
// into it). The receiver sees "closed" only when the last sender is gone and every buffered
// item has been delivered.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/notifier.h"

namespace vantrel::runtime {

enum class RecvStatus { item, closed, timed_out };

template <class T>
struct Timed {
    RecvStatus status = RecvStatus::closed;
    std::optional<T> item;  // set when status is item
};

template <class T>
class UnboundedQueue {
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_closed = false;
        Notifier notifier;
        Notifier emptied;  // the receiver took the last item, or closed
    };

  public:
    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& o) : st_(o.st_) { add(); }
        Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(st_, o.st_);
            return *this;
        }
        ~Sender() { reset(); }

        // False (and the item dropped) when the receiver is gone or closed.
        bool send(T item) const {
            if (!st_) return false;
            {
                std::lock_guard lock(st_->mutex);
                if (st_->receiver_closed) return false;
                st_->items.push_back(std::move(item));
            }
            st_->notifier.notify();
            return true;
        }
        // Items sent and not yet taken by the receiver.
        std::size_t waiting() const {
            if (!st_) return 0;
            std::lock_guard lock(st_->mutex);
            return st_->items.size();
        }
        // Until the receiver has taken every item sent so far, or closed. One waiter at a time.
        Task<void> drained() const {
            const auto st = st_;
            if (!st) co_return;
            for (;;) {
                {
                    std::lock_guard lock(st->mutex);
                    if (st->items.empty() || st->receiver_closed) co_return;
                }
                co_await st->emptied.wait();
            }
        }
        bool is_closed() const {
            if (!st_) return true;
            std::lock_guard lock(st_->mutex);
            return st_->receiver_closed;
        }
        // Drops this sender's hold on the queue.
        void reset() {
            if (!st_) return;
            bool last;
            {
                std::lock_guard lock(st_->mutex);
                last = --st_->senders == 0;
            }
            if (last) st_->notifier.notify();
            st_.reset();
        }
        explicit operator bool() const { return st_ != nullptr; }

      private:
        friend class UnboundedQueue;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { add(); }
        void add() {
            if (!st_) return;
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
        std::shared_ptr<State> st_;
    };

    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() { close(); }

        // The next item, or nullopt once closed and drained.
        Task<std::optional<T>> recv() {
            for (;;) {
                auto [status, item] = poll();
                if (status != RecvStatus::timed_out) co_return std::move(item);
                co_await st_->notifier.wait();
            }
        }
        // As recv, but gives up at `deadline`; an item pushed meanwhile stays queued.
        Task<Timed<T>> recv_until(Clock& clock, TimePoint deadline) {
            for (;;) {
                auto polled = poll();
                if (polled.status != RecvStatus::timed_out) co_return polled;
                if (co_await st_->notifier.wait_until(clock, deadline) == WaitStatus::timed_out) {
                    polled = poll();
                    if (polled.status == RecvStatus::timed_out)
                        co_return Timed<T>{RecvStatus::timed_out, {}};
                    co_return polled;
                }
            }
        }
        // Without waiting: an item, closed, or timed_out meaning "nothing yet".
        Timed<T> poll() {
            bool emptied = false;
            Timed<T> r;
            {
                std::lock_guard lock(st_->mutex);
                if (st_->items.empty())
                    return {st_->senders == 0 ? RecvStatus::closed : RecvStatus::timed_out, {}};
                r = Timed<T>{RecvStatus::item, std::move(st_->items.front())};
                st_->items.pop_front();
                emptied = st_->items.empty();
            }
            if (emptied) st_->emptied.notify();
            return r;
        }
        std::optional<T> try_recv() { return poll().item; }
        // Refuses further items; already queued items can still be taken.
        void close() {
            if (!st_) return;
            {
                std::lock_guard lock(st_->mutex);
                st_->receiver_closed = true;
            }
            st_->emptied.notify();
        }

      private:
        friend class UnboundedQueue;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> create() {
        auto st = std::make_shared<State>();
        return {Sender(st), Receiver(st)};
    }
};

}  // namespace vantrel::runtime
