#pragma once

#include <chrono>

namespace crvn::relay_client::detail {

// What is left of a deadline, never below zero.
inline std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace crvn::relay_client::detail
