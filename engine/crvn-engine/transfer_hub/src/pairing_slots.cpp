/*
 * Keeps the shared state of pairing: a counter that says which generation is live, and slots for
 * an answer, queued texts, a received offer and the decision on it. The counter is one atomic
 * word, the generation shifted left by one, with the lowest bit set once that generation is ended.
 * The rest sits behind state_, and the take functions empty what they return, so a value is handed
 * out once.
 */
#include <crvn/transfer_hub/pairing_slots.h>

#include <algorithm>
#include <utility>

namespace crvn::transfer_hub {

// ---- generations ------------------------------------------------------------------

std::uint64_t PairingSlots::open() {
    // Moves to the next number with the ended bit clear: a word of 5 (generation 2, ended) becomes
    // 6 (generation 3, live). A failed exchange reloads slot, so the number is worked out afresh.
    std::uint64_t slot = generation_.load();
    while (!generation_.compare_exchange_weak(slot, ((slot >> 1) + 1) << 1)) {
    }
    return (slot >> 1) + 1;
}

std::uint64_t PairingSlots::current() const {
    return generation_.load() >> 1;
}

void PairingSlots::cancel(std::uint64_t generation) {
    // The exchange succeeds only while this very generation is live, so a late cancel cannot end a
    // newer one.
    std::uint64_t open = generation << 1;
    generation_.compare_exchange_strong(open, open | 1);
}

void PairingSlots::cancel_current() {
    generation_.fetch_or(1);
}

// Opening a newer generation ends the older one too: generation 3 is live only at 6, and both 7
// and 8 count as ended.
bool PairingSlots::ended(std::uint64_t generation) const {
    return generation_.load() != generation << 1;
}

// ---- answers to the offer out ------------------------------------------------------------

void PairingSlots::set_ack(std::string from_id, PairingCarrier carrier, bool proved) {
    state_.with([&](State& s) { s.ack = PairingAckNote{std::move(from_id), carrier, proved}; });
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
            // When the queue or this source's share is full, the new text is turned away and the
            // held ones stay.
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
            // Moved-from entries would still count against the limits.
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
        // A parked sender that is no longer valid does not block; it is replaced.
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
