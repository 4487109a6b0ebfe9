#pragma once
// The hub's pairing slots: the generation of the pairing begun last (and
// whether it was cancelled), the acknowledgement a relay pipe proved, the
// pairing answers that arrived on the LAN as raw texts for the engine's
// pairing machine to judge, a pairing offer received on the transfer port,
// and the parked decision on it. The offer this device has out is the
// machine's; the hub's tasks check its answers at the offer's gate.
//
// The generation is one atomic word; one lock guards the rest, and nothing
// else is called under it. A throw under the lock breaks the slots for good
// (Guarded): reads give the empty value and writes are dropped.

#include <crvn/common/guarded.h>
#include <crvn/discovery/pairing_event.h>
#include <crvn/pairing/offer_gate.h>
#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/oneshot_sender.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

// An outbound pairing offer is answerable for as long as the engine's
// pairing machine takes answers to it.
inline constexpr std::chrono::seconds kPairingWait = pairing::kOfferAnswerWindow;

// Pairing answers held between two engine pumps, and of them from one
// source address, so that one host cannot crowd out the offered device's.
inline constexpr std::size_t kMaxHeldPairingTexts = 64;
inline constexpr std::size_t kMaxHeldPairingTextsPerSource = 8;

// How an offer reached its peer, and so how the peer's answer must come
// back (see pairing::OfferRoute).
using PairingCarrier = pairing::OfferRoute;

// The gate of the offer a pairing task waits on an answer for.
using OfferGatePtr = std::shared_ptr<pairing::OfferGate>;

// An acknowledgement accepted against the offer, with the carrier it came by.
struct PairingAckNote {
    std::string from;
    PairingCarrier carrier = PairingCarrier::Lan;
    // The sender proved on the carrier that it holds the key its id derives
    // from. A relay answer from a scanner that closed its pipe straight after
    // it is taken unproved, and the engine keeps its row provisional.
    bool proved = true;
};

class PairingSlots {
  public:
    PairingSlots() = default;

    // ---- generations (see HubShared::open_pairing) --------------------------
    std::uint64_t open();
    std::uint64_t current() const;
    void cancel(std::uint64_t generation);
    void cancel_current();
    bool ended(std::uint64_t generation) const;

    // ---- answers to the offer out ------------------------------------------------
    void set_ack(std::string from_id, PairingCarrier carrier = PairingCarrier::Lan,
                 bool proved = true);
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

    struct State {
        std::optional<PairingAckNote> ack;
        std::deque<discovery::PairingEvent> texts;
        std::optional<InboundPairingOffer> inbound_offer;
        std::optional<OneShotSender<bool>> decision;
    };

    // generation << 1 | canceled, changed in one step so that a cancel and a
    // new pairing never interleave.
    std::atomic<std::uint64_t> generation_{0};
    Guarded<State> state_;
};

}  // namespace crvn::transfer_hub
