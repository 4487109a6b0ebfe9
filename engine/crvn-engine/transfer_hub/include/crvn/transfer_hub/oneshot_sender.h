#pragma once
// The sending half of a OneShot that closes the channel when it is dropped
// without a value, so a receiver waiting on it always wakes: a replaced or
// abandoned offer, decision or hold reads as "closed" on the other end.

#include <crvn/common/channel.h>

#include <optional>
#include <utility>

namespace crvn::transfer_hub {

template <class T>
class OneShotSender {
  public:
    OneShotSender() = default;
    explicit OneShotSender(OneShot<T> channel) : channel_(std::move(channel)) {}

    OneShotSender(OneShotSender&& other) noexcept : channel_(std::exchange(other.channel_, {})) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::exchange(other.channel_, {});
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // A sender and the receiving end it feeds.
    static std::pair<OneShotSender, OneShot<T>> make() {
        OneShot<T> channel;
        return {OneShotSender(channel), channel};
    }

    bool valid() const { return channel_.has_value(); }

    // Consumes the sender; false when it was empty or the channel was done.
    bool send(T value) {
        if (!channel_) {
            return false;
        }
        const bool sent = channel_->send(std::move(value));
        channel_.reset();
        return sent;
    }

    // Closes the channel without a value (the receiver sees none).
    void close() {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }

  private:
    std::optional<OneShot<T>> channel_;
};

}  // namespace crvn::transfer_hub
