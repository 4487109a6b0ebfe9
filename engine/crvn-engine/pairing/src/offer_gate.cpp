/*
 * Judges answers against one fixed code, recipient and route. Both check and accept run the same
 * ordered rules in check_locked under the mutex; check stops at the verdict, while accept also
 * counts a wrong code or closes the gate before releasing the lock, so two threads cannot both
 * have a relay answer accepted. The closed mark is never cleared, so a gate serves one offer.
 */
#include <crvn/pairing/offer_gate.h>

#include <utility>

namespace crvn::pairing {

std::string_view to_string(GateCheck check) {
    switch (check) {
        case GateCheck::Accepted:
            return "accepted";
        case GateCheck::NoSession:
            return "no pairing session";
        case GateCheck::WrongPeer:
            return "wrong peer";
        case GateCheck::WrongCarrier:
            return "carrier cannot answer this offer";
        case GateCheck::Locked:
            return "locked after wrong codes";
        case GateCheck::SasMismatch:
            break;
    }
    return "sas mismatch";
}

OfferGate::OfferGate(const platform::Clock& clock, std::string code, std::string recipient,
                     OfferRoute route)
    : clock_(&clock),
      code_(std::move(code)),
      recipient_(std::move(recipient)),
      route_(route),
      opened_at_(clock.now_steady()) {}

void OfferGate::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
}

bool OfferGate::open() const {
    const auto now = clock_->now_steady();
    const std::lock_guard lock(mutex_);
    return !closed_ && now - opened_at_ <= kOfferAnswerWindow;
}

// Ignores lock-out, carrier and recipient, so a code that matches here can still be refused by
// check.
bool OfferGate::matches(std::string_view code) const {
    return !code.empty() && code == code_ && open();
}

// The caller holds mutex_, which is not recursive, so the window is tested here without calling
// open(); both treat exactly 120 s as still open.
GateCheck OfferGate::check_locked(std::string_view from_id, std::string_view code,
                                  OfferRoute carrier,
                                  std::chrono::steady_clock::time_point now) const {
    if (closed_ || now - opened_at_ > kOfferAnswerWindow) {
        return GateCheck::NoSession;
    }
    if (carrier != route_) {
        return GateCheck::WrongCarrier;
    }
    // Tested before the code, so even the right one is refused: a third wrong code at 10 s itself
    // reads SasMismatch, then answers on this route read Locked until 40 s.
    if (guesses_.locked(now)) {
        return GateCheck::Locked;
    }
    if (!recipient_.empty() && from_id != recipient_) {
        return GateCheck::WrongPeer;
    }
    if (code.empty() || code != code_) {
        return GateCheck::SasMismatch;
    }
    return GateCheck::Accepted;
}

GateCheck OfferGate::check(std::string_view from_id, std::string_view code,
                           OfferRoute carrier) const {
    const auto now = clock_->now_steady();
    const std::lock_guard lock(mutex_);
    return check_locked(from_id, code, carrier, now);
}

GateCheck OfferGate::accept(std::string_view from_id, std::string_view code, OfferRoute carrier) {
    const auto now = clock_->now_steady();
    const std::lock_guard lock(mutex_);
    const auto check = check_locked(from_id, code, carrier, now);
    if (check == GateCheck::SasMismatch) {
        // Whoever sends them: a million codes are not guessed three at a time.
        (void)guesses_.count(now);
    } else if (check == GateCheck::Accepted) {
        if (carrier == OfferRoute::Relay) {
            closed_ = true;
        } else {
            // No lock-out is running here, or the verdict would have been Locked; only the count
            // needs clearing.
            guesses_.mismatches = 0;
        }
    }
    return check;
}

bool OfferGate::locked() const {
    const auto now = clock_->now_steady();
    const std::lock_guard lock(mutex_);
    return guesses_.locked(now);
}

bool OfferGate::count_wrong_code() {
    const auto now = clock_->now_steady();
    const std::lock_guard lock(mutex_);
    return guesses_.count(now);
}

}  // namespace crvn::pairing
