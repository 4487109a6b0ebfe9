#include <crvn/transfer_hub/pairing_slots.h>

#include <algorithm>
#include <utility>

namespace crvn::transfer_hub {

std::string_view to_string(PairingAckCheck check) {
    switch (check) {
        case PairingAckCheck::Accepted:
            return "accepted";
        case PairingAckCheck::NoSession:
            return "no pairing session";
        case PairingAckCheck::WrongPeer:
            return "wrong peer";
        case PairingAckCheck::WrongCarrier:
            return "carrier cannot answer this offer";
        case PairingAckCheck::Locked:
            return "locked after wrong codes";
        case PairingAckCheck::SasMismatch:
            break;
    }
    return "sas mismatch";
}

// ---- generations ------------------------------------------------------------------

std::uint64_t PairingSlots::open() {
    std::uint64_t slot = generation_.load();
    while (!generation_.compare_exchange_weak(slot, ((slot >> 1) + 1) << 1)) {
    }
    return (slot >> 1) + 1;
}

std::uint64_t PairingSlots::current() const {
    return generation_.load() >> 1;
}

void PairingSlots::cancel(std::uint64_t generation) {
    std::uint64_t open = generation << 1;
    generation_.compare_exchange_strong(open, open | 1);
}

void PairingSlots::cancel_current() {
    generation_.fetch_or(1);
}

bool PairingSlots::ended(std::uint64_t generation) const {
    return generation_.load() != generation << 1;
}

// ---- the offer out and its answers ----------------------------------------------------

void PairingSlots::set_session(std::optional<std::string> sas, std::string peer_id,
                               PairingCarrier carrier) {
    std::optional<Session> session;
    if (sas) {
        session = Session{std::move(*sas), std::move(peer_id), clock_->now_steady(), carrier, {}};
    }
    state_.with([&](State& s) { s.session = std::move(session); });
}

PairingAckCheck PairingSlots::check_locked(const State& state, std::string_view from_id,
                                           std::string_view sas, PairingCarrier carrier) const {
    const auto& session = state.session;
    const auto now = clock_->now_steady();
    if (!session || now - session->opened_at > kPairingWait) {
        return PairingAckCheck::NoSession;
    }
    if (carrier != session->carrier) {
        return PairingAckCheck::WrongCarrier;
    }
    if (session->guesses.locked(now)) {
        return PairingAckCheck::Locked;
    }
    if (!session->peer_id.empty() && from_id != session->peer_id) {
        return PairingAckCheck::WrongPeer;
    }
    if (sas.empty() || sas != session->sas) {
        return PairingAckCheck::SasMismatch;
    }
    return PairingAckCheck::Accepted;
}

bool PairingSlots::session_matches(std::string_view sas) const {
    if (sas.empty()) {
        return false;
    }
    return state_.read([&](const State& s) {
        return s.session && clock_->now_steady() - s.session->opened_at <= kPairingWait &&
               s.session->sas == sas;
    });
}

// A broken slot reads as no session (the value-initialised optional).
PairingAckCheck PairingSlots::check_ack(std::string_view from_id, std::string_view sas,
                                        PairingCarrier carrier) const {
    return state_
        .read([&](const State& s) -> std::optional<PairingAckCheck> {
            return check_locked(s, from_id, sas, carrier);
        })
        .value_or(PairingAckCheck::NoSession);
}

PairingAckCheck PairingSlots::accept_ack(std::string_view from_id, std::string_view sas,
                                         PairingCarrier carrier, bool proved) {
    return state_
        .with([&](State& s) -> std::optional<PairingAckCheck> {
            const auto check = check_locked(s, from_id, sas, carrier);
            if (check == PairingAckCheck::SasMismatch) {
                // Whoever sends them, on whichever carrier can answer: a
                // million codes are not guessed three at a time.
                (void)s.session->guesses.count(clock_->now_steady());
            }
            if (check == PairingAckCheck::Accepted) {
                if (!from_id.empty()) {
                    s.ack = PairingAckNote{std::string(from_id), carrier, proved};
                }
                if (carrier == PairingCarrier::Relay) {
                    s.session.reset();
                } else {
                    s.session->guesses.mismatches = 0;
                }
            }
            return check;
        })
        .value_or(PairingAckCheck::NoSession);
}

void PairingSlots::set_ack(std::string from_id, PairingCarrier carrier) {
    state_.with([&](State& s) { s.ack = PairingAckNote{std::move(from_id), carrier}; });
}

std::optional<PairingAckNote> PairingSlots::take_ack_note() {
    return state_.with([](State& s) { return std::exchange(s.ack, std::nullopt); });
}

std::optional<std::string> PairingSlots::take_ack() {
    auto note = take_ack_note();
    if (!note) {
        return std::nullopt;
    }
    return std::move(note->from);
}

bool PairingSlots::has_ack() const {
    return state_.read([](const State& s) { return s.ack.has_value(); });
}

bool PairingSlots::post_text(discovery::PairingEvent event) {
    return state_
        .with([&](State& s) -> std::optional<bool> {
            const auto from_source =
                std::count_if(s.texts.begin(), s.texts.end(),
                              [&](const auto& held) { return held.source == event.source; });
            if (s.texts.size() >= kMaxHeldPairingTexts ||
                static_cast<std::size_t>(from_source) >= kMaxHeldPairingTextsPerSource) {
                return false;
            }
            s.texts.push_back(std::move(event));
            return true;
        })
        .value_or(false);
}

std::vector<discovery::PairingEvent> PairingSlots::take_texts() {
    return state_
        .with([](State& s) -> std::optional<std::vector<discovery::PairingEvent>> {
            std::vector<discovery::PairingEvent> out(std::make_move_iterator(s.texts.begin()),
                                                     std::make_move_iterator(s.texts.end()));
            s.texts.clear();
            return out;
        })
        .value_or(std::vector<discovery::PairingEvent>{});
}

std::size_t PairingSlots::texts_held() const {
    return state_.read([](const State& s) { return s.texts.size(); });
}

// ---- an offer received and the decision on it ------------------------------------------

void PairingSlots::set_inbound_offer(std::optional<InboundPairingOffer> offer) {
    state_.with([&](State& s) { s.inbound_offer = std::move(offer); });
}

std::optional<InboundPairingOffer> PairingSlots::take_inbound_offer() {
    return state_.with([](State& s) { return std::exchange(s.inbound_offer, std::nullopt); });
}

bool PairingSlots::park_decision(OneShotSender<bool> sender) {
    return state_.with([&](State& s) {
        if (s.decision && s.decision->valid()) {
            return false;
        }
        s.decision = std::move(sender);
        return true;
    });
}

bool PairingSlots::decision_parked() const {
    return state_.read([](const State& s) { return s.decision && s.decision->valid(); });
}

std::optional<OneShotSender<bool>> PairingSlots::take_decision() {
    return state_.with([](State& s) { return std::exchange(s.decision, std::nullopt); });
}

}  // namespace crvn::transfer_hub
