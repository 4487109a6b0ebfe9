#pragma once
// The gate of the offer that is out: what the hub's tasks check an answer
// against on their own thread, without waiting for the engine. The pairing
// machine opens one with each offer and closes it with whatever ends the
// offer; the hub's relay task, and the offer's own connection, hold it while
// they wait for an answer. The relay pipe's wrong codes are counted here
// once, for the hub's task and the machine alike.
//
// One lock guards the closed mark and the count; nothing is called under it
// (a leaf, below the engine's lock and the hub's). The rest is fixed when
// the gate opens.

#include <crvn/pairing/code_guesses.h>
#include <crvn/platform/clock.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace crvn::pairing {

// Where an offer may be answered: a LAN offer on the LAN (by the device it
// went to, whose key the engine then proves), a cross-network offer only on
// its relay pipe.
enum class OfferRoute : std::uint8_t { Lan, Relay };

// An answer checked at the gate.
enum class GateCheck : std::uint8_t {
    Accepted,
    NoSession,     // nothing offered, already answered, ended or expired
    WrongPeer,     // from a device the offer was not made to
    SasMismatch,   // another code (or an empty one)
    WrongCarrier,  // arrived where this offer cannot be answered
    Locked,        // too many wrong codes: no code is compared for now
};
std::string_view to_string(GateCheck check);

class OfferGate {
  public:
    // Opens now. `recipient` is empty when any device may answer (an offer
    // to an address, a cross-network one). The clock must outlive the gate.
    OfferGate(const platform::Clock& clock, std::string code, std::string recipient,
              OfferRoute route);
    OfferGate(const OfferGate&) = delete;
    OfferGate& operator=(const OfferGate&) = delete;

    const std::string& code() const { return code_; }
    const std::string& recipient() const { return recipient_; }
    OfferRoute route() const { return route_; }
    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

    // The offer ended: every later check reads NoSession.
    void close();
    // Not closed and within kOfferAnswerWindow of its opening.
    bool open() const;
    // Open, and `code` is its code (never an empty one).
    bool matches(std::string_view code) const;

    // The rules in order: gone (closed or past its window), the wrong
    // carrier, locked, the wrong device, the wrong code.
    GateCheck check(std::string_view from_id, std::string_view code, OfferRoute carrier) const;
    // The check and its consequences in one step: a wrong code counts toward
    // the lock-out; an accepted relay answer closes the gate (one answer per
    // offer there), while an accepted LAN answer is only a hint until the
    // engine proved its sender, so the gate stays open for the genuine one
    // and the count starts again.
    GateCheck accept(std::string_view from_id, std::string_view code, OfferRoute carrier);

    // The lock-out as the machine reads and counts it for a relay text it
    // judges itself.
    bool locked() const;
    // One more wrong code; true when it locked the gate.
    bool count_wrong_code();

  private:
    GateCheck check_locked(std::string_view from_id, std::string_view code, OfferRoute carrier,
                           std::chrono::steady_clock::time_point now) const;

    const platform::Clock* clock_;
    const std::string code_;
    const std::string recipient_;
    const OfferRoute route_;
    const std::chrono::steady_clock::time_point opened_at_;

    mutable std::mutex mutex_;
    bool closed_ = false;
    CodeGuesses guesses_;
};

}  // namespace crvn::pairing
