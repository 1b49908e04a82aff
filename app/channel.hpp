// A channel of capacity one between one sending and one receiving thread: the
// sender waits while a message is pending, so at most one message (one decoded
// full-resolution frame in the export) is held between the two. Dropping the
// sender closes the channel; dropping the receiver makes every later send fail,
// so a sender never waits for a receiver that has gone.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorel::app {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> slot;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender() { close(); }

        // Waits while a message is pending; false (and `value` dropped) when
        // the receiver has gone.
        bool send(T value) {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->receiver_gone || !state_->slot; });
            if (state_->receiver_gone) {
                return false;
            }
            state_->slot.emplace(std::move(value));
            state_->changed.notify_all();
            return true;
        }

        // Waits until no message is pending; false when the receiver has gone.
        bool wait_until_taken() {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->receiver_gone || !state_->slot; });
            return !state_->receiver_gone;
        }

        void close() {
            if (!state_) {
                return;
            }
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->changed.notify_all();
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() { close(); }

        // The next message, waiting for one; none once the channel is closed and empty.
        std::optional<T> receive() {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->sender_gone || state_->slot; });
            if (!state_->slot) {
                return std::nullopt;
            }
            std::optional<T> out = std::move(state_->slot);
            state_->slot.reset();
            state_->changed.notify_all();
            return out;
        }

        // Drops a pending message and makes further sends fail.
        void close() {
            if (!state_) {
                return;
            }
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->slot.reset();
            state_->changed.notify_all();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace quorel::app
