// RAII guards that undo a task's marks in the shared state, whether the task
// ends normally or is dropped with the hub's runtime.

#include <crvn/transfer_hub/hub_shared.h>

namespace crvn::transfer_hub {

// Either pointer may be null. Nothing is registered then, and finish() returns at once because it
// tests the same two pointers.
SessionRegistration::SessionRegistration(HubSharedPtr hub, SessionPtr session)
    : hub_(std::move(hub)), session_(std::move(session)) {
    if (hub_ && session_) {
        hub_->register_session(session_);
    }
}

SessionRegistration::~SessionRegistration() {
    finish();
}

// Safe to call more than once: hub_ is dropped at the end, so the destructor does nothing after an
// explicit call.
void SessionRegistration::finish() {
    if (!hub_ || !session_) {
        return;
    }
    // A session torn down mid-way must not stay "active" in anyone's view.
    if (is_active(session_->phase())) {
        session_->set_phase(TransferPhase::Failed);
        hub_->sync_primary_session(session_);
    }
    // Removal comes last, so the Failed phase set above can still be mirrored while the session is
    // in the table.
    hub_->finish_session(session_->id());
    hub_.reset();
}

// The id is copied in the initializer list, before the body moves the offer away, because remove()
// needs it later.
PendingOfferRegistration::PendingOfferRegistration(HubSharedPtr hub, PendingOffer offer)
    : hub_(std::move(hub)), offer_id_(offer.offer_id) {
    if (hub_) {
        hub_->register_pending_offer(std::move(offer));
    }
}

PendingOfferRegistration::~PendingOfferRegistration() {
    remove();
}

void PendingOfferRegistration::remove() {
    if (hub_) {
        hub_->remove_pending_offer(offer_id_);
        hub_.reset();
    }
}

// With note false the guard marks nothing itself, yet it still settles the id at the end. The
// methods use hub_ without a null test, so the caller must pass a real hub.
TakenSend::TakenSend(HubSharedPtr hub, std::string id, bool note)
    : hub_(std::move(hub)), id_(std::move(id)) {
    if (note) {
        hub_->note_send_taken(id_);
    }
}

TakenSend::~TakenSend() {
    if (!settled_) {
        (void)hub_->settle_taken_send(id_);
    }
}

bool TakenSend::canceled() const {
    return hub_->send_taken_canceled(id_);
}

bool TakenSend::settle() {
    // Set first so that the destructor does not settle the same id a second time and discard that
    // result.
    settled_ = true;
    return hub_->settle_taken_send(id_);
}

QueueWorkerGuard::QueueWorkerGuard(HubSharedPtr hub, std::string peer_id)
    : hub_(std::move(hub)), peer_id_(std::move(peer_id)) {}

QueueWorkerGuard::~QueueWorkerGuard() {
    finish();
}

void QueueWorkerGuard::finish() {
    if (hub_) {
        hub_->worker_finished(peer_id_);
        hub_.reset();
    }
}

ProbeInFlightGuard::ProbeInFlightGuard(HubSharedPtr hub, std::string peer_id)
    : hub_(std::move(hub)), peer_id_(std::move(peer_id)) {}

ProbeInFlightGuard::~ProbeInFlightGuard() {
    settle(TrustVerdict::Unknown);
}

// The first verdict wins, because hub_ is dropped with it: after settle(Trusted), the destructor's
// settle(Unknown) has no effect.
void ProbeInFlightGuard::settle(TrustVerdict verdict) {
    if (hub_) {
        hub_->set_probe_verdict(peer_id_, verdict);
        hub_.reset();
    }
}

ReceivePendingGuard::ReceivePendingGuard(HubSharedPtr hub) : hub_(std::move(hub)) {}

ReceivePendingGuard::~ReceivePendingGuard() {
    clear();
}

// Lets go of the hub without touching the flag, so receive_pending stays set after this guard is
// gone and someone else has to lower it.
void ReceivePendingGuard::keep() {
    hub_.reset();
}

void ReceivePendingGuard::clear() {
    if (hub_) {
        hub_->receive_pending.store(false);
        hub_.reset();
    }
}

HandshakeProbeHold::HandshakeProbeHold(HubSharedPtr hub, std::string peer_id)
    : hub_(std::move(hub)), peer_id_(std::move(peer_id)) {
    if (hub_) {
        hub_->hold_handshake_probe(peer_id_);
    }
}

HandshakeProbeHold::~HandshakeProbeHold() {
    release();
}

void HandshakeProbeHold::release() {
    if (hub_) {
        hub_->release_handshake_probe(peer_id_);
        hub_.reset();
    }
}

ParkedPairingGuard::ParkedPairingGuard(HubSharedPtr hub) : hub_(std::move(hub)) {}

ParkedPairingGuard::~ParkedPairingGuard() {
    release();
}

void ParkedPairingGuard::release() {
    if (hub_) {
        hub_->set_inbound_pairing_offer(std::nullopt);
        hub_->clear_pairing_decision();
        hub_.reset();
    }
}

OutboundHoldGuard::OutboundHoldGuard(HubSharedPtr hub, std::uint64_t hold_id)
    : hub_(std::move(hub)), hold_id_(hold_id) {}

OutboundHoldGuard::~OutboundHoldGuard() {
    release();
}

// Passes its own hold id, so a guard that ends late does not ask for a newer hold to be canceled.
void OutboundHoldGuard::release() {
    if (hub_) {
        hub_->cancel_outbound_hold_if(hold_id_);
        hub_.reset();
    }
}

}  // namespace crvn::transfer_hub
