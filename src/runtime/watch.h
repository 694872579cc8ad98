// Watch channel: holds the latest value only. Every send wakes the receivers, even when the
// new value equals the old one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/notifier.h"
#include "runtime/subscribers.h"

namespace vantrel::runtime {

// A send bumps the version under the state's mutex and a receiver keeps the last version it saw,
// so a change is pending while the two differ. Three sends between two changed() calls take the
// version from 0 to 3, yet changed() returns true once, sets seen to 3 and then waits.
template <class T>
class Watch {
    struct Sub {
        Notifier notifier;
        std::uint64_t seen = 0;
    };
    struct State {
        mutable std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool sender_gone = false;
        // An expired entry stays here until the next wake-up prunes it.
        std::vector<std::weak_ptr<Sub>> subs;
    };

  public:
    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        // The copy gets its own Sub but starts from the same seen version, so a change still
        // pending for the original is pending for the copy too.
        Receiver(const Receiver& o) : st_(o.st_), sub_(register_sub(st_, o.sub_->seen)) {}

        T borrow() const {
            std::lock_guard lock(st_->mutex);
            return st_->value;
        }
        // The current value, marked as seen.
        T borrow_and_update() {
            std::lock_guard lock(st_->mutex);
            sub_->seen = st_->version;
            return st_->value;
        }
        // Waits for a send after the last seen one; false once the sender is gone.
        Task<bool> changed() {
            for (;;) {
                {
                    std::lock_guard lock(st_->mutex);
                    // Tested before sender_gone, so a value sent just before the sender went is
                    // still reported; false comes on a later call.
                    if (sub_->seen != st_->version) {
                        sub_->seen = st_->version;
                        co_return true;
                    }
                    if (st_->sender_gone) co_return false;
                }
                co_await sub_->notifier.wait();
            }
        }

      private:
        friend class Watch;
        Receiver(std::shared_ptr<State> st, std::uint64_t seen)
            : st_(std::move(st)), sub_(register_sub(st_, seen)) {}
        static std::shared_ptr<Sub> register_sub(const std::shared_ptr<State>& st,
                                                 std::uint64_t seen) {
            auto sub = std::make_shared<Sub>();
            sub->seen = seen;
            std::lock_guard lock(st->mutex);
            st->subs.push_back(sub);
            return sub;
        }
        std::shared_ptr<State> st_;
        std::shared_ptr<Sub> sub_;
    };

    class Sender {
      public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            // Ends the channel held so far, so its receivers are woken and told.
            finish();
            st_ = std::move(o.st_);
            return *this;
        }
        ~Sender() { finish(); }

        void send(T value) const {
            {
                std::lock_guard lock(st_->mutex);
                st_->value = std::move(value);
                ++st_->version;
            }
            wake_all();
        }
        T borrow() const {
            std::lock_guard lock(st_->mutex);
            return st_->value;
        }
        // A receiver that has seen the current value.
        Receiver subscribe() const {
            std::uint64_t version;
            {
                std::lock_guard lock(st_->mutex);
                version = st_->version;
            }
            // The constructor locks the same mutex, so the scope above must end first. A send
            // slipping in between leaves the version ahead of seen, and the first changed()
            // returns true at once.
            return Receiver(st_, version);
        }

      private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        void finish() {
            if (!st_) return;
            {
                std::lock_guard lock(st_->mutex);
                st_->sender_gone = true;
            }
            // Locks the mutex itself and reads st_, so it comes after the locked scope and before
            // the reset.
            wake_all();
            st_.reset();
        }
        void wake_all() const { wake_subscribers(st_->mutex, st_->subs); }
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto st = std::make_shared<State>();
        st->value = std::move(initial);
        // Seen 0 equals the starting version 0, so the initial value is no change; the first send
        // makes the version 1. Built before st is moved away below.
        Receiver rx(st, 0);
        return {Sender(std::move(st)), std::move(rx)};
    }
};

}  // namespace vantrel::runtime
