#pragma once
// The lock-out of codes guessed at an offer of ours: the pairing machine
// keeps one per TCP source, the offer's gate the one of its relay pipe. Guessing a six-digit code
// three at a time every half minute does not pay; counting per source keeps a guesser from locking
// out the device the offer went to.

#include <chrono>
#include <cstdint>
#include <optional>

namespace crvn::pairing {

// An outbound offer is answerable for this long.
inline constexpr std::chrono::seconds kOfferAnswerWindow{120};
// Wrong codes from one source before that source is refused for a while.
inline constexpr std::uint32_t kAnswerMaxMismatches = 3;
inline constexpr std::chrono::seconds kAnswerLockout{30};

// The wrong codes one source sent at the offer that is out.
struct CodeGuesses {
    std::uint32_t mismatches = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
    std::chrono::steady_clock::time_point last{};

    bool locked(std::chrono::steady_clock::time_point now) const {
        return locked_until && now < *locked_until;
    }
    // One more wrong code; true when it locked the source.
    bool count(std::chrono::steady_clock::time_point now) {
        last = now;
        if (++mismatches < kAnswerMaxMismatches) {
            return false;
        }
        mismatches = 0;
        locked_until = now + kAnswerLockout;
        return true;
    }
};

}  // namespace crvn::pairing
