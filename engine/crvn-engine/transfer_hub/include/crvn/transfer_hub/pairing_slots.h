#pragma once
// The hub's pairing slots: the generation of the pairing begun last (and
// whether it was cancelled), the offer this device has out with its SAS and
// window (what the offer's own tasks need to know when to stop), the
// acknowledgement a relay pipe proved, the pairing answers that arrived on
// the LAN as raw texts for the engine's pairing machine to judge, a pairing
// offer received on the transfer port, and the parked decision on it.
//
// The generation is one atomic word; one lock guards the rest, and nothing
// else is called under it. A throw under the lock breaks the slots for good
// (Guarded): reads give the empty value and writes are dropped.

#include <crvn/common/guarded.h>
#include <crvn/discovery/pairing_event.h>
#include <crvn/pairing/code_guesses.h>
#include <crvn/platform/clock.h>
#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/oneshot_sender.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

// An outbound pairing offer is answerable for as long as the engine's
// pairing machine takes answers to it.
inline constexpr std::chrono::seconds kPairingWait = pairing::kOfferAnswerWindow;

// Wrong codes on the relay pipe, the one source the hub counts them for,
// lock it out by the machine's own rule.
inline constexpr std::uint32_t kPairingMaxMismatches = pairing::kAnswerMaxMismatches;
inline constexpr std::chrono::seconds kPairingLockout = pairing::kAnswerLockout;

// Pairing answers held between two engine pumps, and of them from one
// source address, so that one host cannot crowd out the offered device's.
inline constexpr std::size_t kMaxHeldPairingTexts = 64;
inline constexpr std::size_t kMaxHeldPairingTextsPerSource = 8;

// How an offer reached its peer, and so how the peer's answer must come
// back: a LAN offer is answered on the LAN (by the device it went to, whose
// key the engine then proves), a cross-network offer only on its relay pipe.
enum class PairingCarrier : std::uint8_t { Lan, Relay };

// Outcome of checking a pairing acknowledgement against the offer that is out.
enum class PairingAckCheck : std::uint8_t {
    Accepted,
    NoSession,     // nothing offered, already acknowledged, cancelled or expired
    WrongPeer,     // acknowledged by a device the offer was not made to
    SasMismatch,   // another code (or an empty one)
    WrongCarrier,  // arrived where this offer cannot be answered
    Locked,        // too many wrong codes: no code is compared for now
};

// An acknowledgement accepted against the offer, with the carrier it came by.
struct PairingAckNote {
    std::string from;
    PairingCarrier carrier = PairingCarrier::Lan;
    // The sender proved on the carrier that it holds the key its id derives
    // from. A relay answer from a scanner that closed its pipe straight after
    // it is taken unproved, and the engine keeps its row provisional.
    bool proved = true;
};

std::string_view to_string(PairingAckCheck check);

class PairingSlots {
  public:
    // The clock measures the pairing window; it must outlive the object.
    explicit PairingSlots(const platform::Clock& clock) : clock_(&clock) {}

    // ---- generations (see HubShared::open_pairing) --------------------------
    std::uint64_t open();
    std::uint64_t current() const;
    void cancel(std::uint64_t generation);
    void cancel_current();
    bool ended(std::uint64_t generation) const;

    // ---- the offer out and its answers ------------------------------------------
    void set_session(std::optional<std::string> sas, std::string peer_id,
                     PairingCarrier carrier = PairingCarrier::Lan);
    bool session_matches(std::string_view sas) const;
    PairingAckCheck check_ack(std::string_view from_id, std::string_view sas,
                              PairingCarrier carrier = PairingCarrier::Lan) const;
    // The check and, in the same step, its consequences: a wrong code counts
    // toward the lock-out; an accepted one puts the sender (when named) into
    // the ack slot. A relay answer closes the session; a LAN answer is only a
    // hint until the engine proved its sender, so the session stays open for
    // the genuine one when that proof fails.
    PairingAckCheck accept_ack(std::string_view from_id, std::string_view sas,
                               PairingCarrier carrier = PairingCarrier::Lan, bool proved = true);
    void set_ack(std::string from_id, PairingCarrier carrier = PairingCarrier::Lan);
    std::optional<std::string> take_ack();
    std::optional<PairingAckNote> take_ack_note();
    bool has_ack() const;
    // A pairing answer as a hub task received it; false when it was dropped
    // (too many held, or from its source).
    bool post_text(discovery::PairingEvent event);
    std::vector<discovery::PairingEvent> take_texts();
    std::size_t texts_held() const;

    // ---- an offer received and the decision on it -------------------------------
    void set_inbound_offer(std::optional<InboundPairingOffer> offer);
    std::optional<InboundPairingOffer> take_inbound_offer();
    // False (nothing changed) when a live decision is parked.
    bool park_decision(OneShotSender<bool> sender);
    bool decision_parked() const;
    // The parked decision, taken out (to send on, or to drop, outside the lock).
    std::optional<OneShotSender<bool>> take_decision();

  private:
    friend struct HubSharedTestAccess;

    struct Session {
        std::string sas;
        std::string peer_id;
        std::chrono::steady_clock::time_point opened_at{};
        PairingCarrier carrier = PairingCarrier::Lan;
        pairing::CodeGuesses guesses;
    };
    struct State {
        std::optional<Session> session;
        std::optional<PairingAckNote> ack;
        std::deque<discovery::PairingEvent> texts;
        std::optional<InboundPairingOffer> inbound_offer;
        std::optional<OneShotSender<bool>> decision;
    };

    PairingAckCheck check_locked(const State& state, std::string_view from_id, std::string_view sas,
                                 PairingCarrier carrier) const;

    const platform::Clock* clock_;
    // generation << 1 | canceled, changed in one step so that a cancel and a
    // new pairing never interleave.
    std::atomic<std::uint64_t> generation_{0};
    Guarded<State> state_;
};

}  // namespace crvn::transfer_hub
