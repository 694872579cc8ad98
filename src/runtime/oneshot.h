// One value, sent once, received once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/notifier.h"

namespace vantrel::runtime {

template <class T>
class OneShot {
    // Shared by both ends. sender_done with an empty value means the sender left without sending.
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_done = false;
        Notifier notifier;
    };

  public:
    class Sender {
      public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        // Finishing with nullopt frees a receiver that would otherwise wait forever. After a send
        // or a move st_ is null, and nothing happens.
        ~Sender() {
            if (st_) finish(std::nullopt);
        }
        // Sends the value; a second send does nothing.
        void send(T value) {
            if (st_) finish(std::move(value));
        }
        explicit operator bool() const { return st_ != nullptr; }

      private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
        // Value and flag change under one lock, so a receiver that sees the flag also sees the
        // value. The state is let go last, since the notifier lives in it; that also makes a
        // second send do nothing.
        void finish(std::optional<T> value) {
            {
                std::lock_guard lock(st_->mutex);
                st_->value = std::move(value);
                st_->sender_done = true;
            }
            st_->notifier.notify();
            st_.reset();
        }
        std::shared_ptr<State> st_;
    };

    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        // The value, or nullopt when the sender went away without sending.
        Task<std::optional<T>> get() {
            // A result that came before the call is returned without waiting. The value is moved
            // out, so get() is meant for one call.
            for (;;) {
                {
                    std::lock_guard lock(st_->mutex);
                    if (st_->sender_done) co_return std::move(st_->value);
                }
                co_await st_->notifier.wait();
            }
        }
        // Also true when the sender left without a value, so get() may still give nullopt.
        bool ready() const {
            std::lock_guard lock(st_->mutex);
            return st_->sender_done;
        }

      private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    static std::pair<Sender, Receiver> create() {
        auto st = std::make_shared<State>();
        return {Sender(st), Receiver(st)};
    }
};

}  // namespace vantrel::runtime
