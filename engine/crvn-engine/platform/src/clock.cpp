#include "crvn/platform/clock.h"

namespace crvn::platform {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now_steady() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point now_system() const override {
        return std::chrono::system_clock::now();
    }
};

}  // namespace

std::uint64_t Clock::now_unix_seconds() const {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                           now_system().time_since_epoch())
                           .count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

namespace {

// Never destroyed, and made before any code runs: a thread still reading the
// time while the process ends finds it whole. It holds nothing, so a library
// that holds it leaves nothing behind when it is closed.
union ImmortalClock {
    SystemClock clock;
    constexpr ImmortalClock() : clock() {}
    ~ImmortalClock() {}
};
constinit const ImmortalClock g_system_clock;

}  // namespace

const Clock& system_clock() {
    return g_system_clock.clock;
}

FakeClock::FakeClock(std::uint64_t unix_seconds)
    : system_ns_(static_cast<std::int64_t>(unix_seconds) * 1'000'000'000) {}

std::chrono::steady_clock::time_point FakeClock::now_steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
}

std::chrono::system_clock::time_point FakeClock::now_system() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(system_ns_.load())));
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    steady_ns_.fetch_add(by.count());
    system_ns_.fetch_add(by.count());
}

void FakeClock::set_unix_seconds(std::int64_t seconds) { system_ns_.store(seconds * 1'000'000'000); }

}  // namespace crvn::platform
