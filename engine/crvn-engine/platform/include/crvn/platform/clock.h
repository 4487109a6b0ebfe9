#pragma once
// The engine reads time only through a Clock, so every time rule (waits,
// expiries, retention) can be driven from a test in milliseconds.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace crvn::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now_steady() const = 0;
    virtual std::chrono::system_clock::time_point now_system() const = 0;

    // Whole seconds since 1970; a clock set before 1970 gives 0.
    std::uint64_t now_unix_seconds() const;
};

// The real clocks of the machine.
const Clock& system_clock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t unix_seconds = 1'700'000'000);

    std::chrono::steady_clock::time_point now_steady() const override;
    std::chrono::system_clock::time_point now_system() const override;

    void advance(std::chrono::nanoseconds by);
    void set_unix_seconds(std::int64_t seconds);

private:
    std::atomic<std::int64_t> steady_ns_{0};
    std::atomic<std::int64_t> system_ns_;
};

}  // namespace crvn::platform
