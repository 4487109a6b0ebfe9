#pragma once
// A value behind its own mutex. If code fails (throws) while holding the
// lock, the value may be half-updated, so it is marked broken for good:
// every later read sees an empty value and every later write is dropped,
// silently. Readers never block on, or fail because of, a broken value.

#include <mutex>
#include <type_traits>
#include <utility>

namespace crvn {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) under the lock and returns its result; on a broken value
    // fn is not run and a value-initialised result is returned.
    template <class F>
    auto with(F&& fn) -> std::invoke_result_t<F, T&> {
        using R = std::invoke_result_t<F, T&>;
        std::lock_guard lock(mutex_);
        if (broken_) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        try {
            return std::forward<F>(fn)(value_);
        } catch (...) {
            broken_ = true;
            value_ = T{};
            throw;
        }
    }

    // Read-only access; same broken rule.
    template <class F>
    auto read(F&& fn) const -> std::invoke_result_t<F, const T&> {
        using R = std::invoke_result_t<F, const T&>;
        std::lock_guard lock(mutex_);
        if (broken_) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        try {
            return std::forward<F>(fn)(static_cast<const T&>(value_));
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

    // A copy of the value (empty when broken).
    T get() const {
        std::lock_guard lock(mutex_);
        return broken_ ? T{} : value_;
    }

    // Replaces the value (dropped when broken).
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (!broken_) {
            value_ = std::move(value);
        }
    }

    bool broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    mutable std::mutex mutex_;
    mutable bool broken_ = false;
    T value_{};
};

}  // namespace crvn
