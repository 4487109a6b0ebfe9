/*
 * Runs one outgoing pairing offer and judges the texts that come back for it. begin_offer opens a
 * gate for the code, and take sorts each event into an acknowledgement or a rejection.
 * Acknowledgements that pass the checks wait in answers_, ranked by how well their source fits,
 * until next_to_prove hands one out and proof_result settles it. Success, expiry, a rejection and
 * a new offer all go through end_offer, which closes the gate and clears the offer's state.
 * Pairings held on their code alone are a separate list with its own lifetime.
 */
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/pairing/pairing_machine.h>

#include <algorithm>

namespace crvn::pairing {

using discovery::PairingEvent;
using discovery::SourceEvidence;
using discovery::TextCarrier;
using discovery::TextKind;

std::string_view to_string(AnswerVerdict verdict) {
    switch (verdict) {
        case AnswerVerdict::Queued:
            return "queued for its proof";
        case AnswerVerdict::Known:
            return "already known";
        case AnswerVerdict::Ended:
            return "ended the offer";
        case AnswerVerdict::Hint:
            return "only a hint";
        case AnswerVerdict::Copy:
            return "copy of the rejection taken";
        case AnswerVerdict::NoOffer:
            return "no offer out";
        case AnswerVerdict::NotForUs:
            return "not for this device";
        case AnswerVerdict::Malformed:
            return "malformed";
        case AnswerVerdict::WrongPeer:
            return "not from the offered peer";
        case AnswerVerdict::WrongSource:
            return "not from where the offered peer is known";
        case AnswerVerdict::WrongCarrier:
            return "carrier cannot answer this offer";
        case AnswerVerdict::SasMismatch:
            return "sas mismatch";
        case AnswerVerdict::Locked:
            return "source locked after wrong codes";
        case AnswerVerdict::Crowded:
            break;
    }
    return "no room for another answer";
}

namespace {

// A kind set by the carrier is taken without a look at the text. ByTag coming back out means that
// no known tag was found, which take answers with Malformed.
TextKind kind_of(const PairingEvent& event) {
    if (event.kind != TextKind::ByTag) {
        return event.kind;
    }
    const auto text = discovery::trim_white_space(event.text);
    if (text.starts_with(discovery::kPairingAckTag)) {
        return TextKind::Ack;
    }
    if (text.starts_with(discovery::kPairingRejectTag)) {
        return TextKind::Reject;
    }
    return TextKind::ByTag;
}

bool relay_carrier(TextCarrier carrier) {
    return carrier == TextCarrier::RelayPipe;
}

}  // namespace

// ---- the offer --------------------------------------------------------------------------

void PairingMachine::begin_offer(OfferTarget target) {
    // The old offer ends first, so that its gate is closed and not merely replaced: a task still
    // holding it must not accept an answer for the new offer.
    end_offer();
    // Cleared here and not in end_offer, because take_reject sets it just before it ends the offer
    // and the name has to outlast that.
    rejected_by_.reset();
    // The gate copies what it needs out of target, so it is built before target is moved away.
    gate_ = std::make_shared<OfferGate>(*clock_, target.sas, target.id, target.route);
    target_ = std::move(target);
}

void PairingMachine::set_hub_generation(std::uint64_t generation) {
    if (target_) {
        target_->hub_generation = generation;
    }
}

void PairingMachine::end_offer() {
    // The hub's tasks may still hold the gate: from now on they refuse.
    if (gate_) {
        gate_->close();
        gate_.reset();
    }
    // The proof ticket is left alone: a result still under way from this offer finds proving_
    // empty now, and an older ticket once the next proof has begun.
    target_.reset();
    datagram_.reset();
    datagram_sent_at_.reset();
    answers_.clear();
    failed_proofs_.clear();
    proving_.reset();
    // Source locks last no longer than the offer, so a new one starts with no wrong codes counted.
    counted_.clear();
}

// Gives null once the window has passed, even while target_ is still set; expire does the
// clearing. An answer at exactly kOfferAnswerWindow is still in time. The pointer leads into
// target_, so it must not be used after end_offer.
const OfferTarget* PairingMachine::offer() const {
    if (!target_ || now() - gate_->opened_at() > kOfferAnswerWindow) {
        return nullptr;
    }
    return &*target_;
}

// True just for the call that ended an outlived offer; with no offer, or one still in its window,
// nothing changes.
bool PairingMachine::expire() {
    if (!target_ || offer() != nullptr) {
        return false;
    }
    end_offer();
    return true;
}

// ---- the offer's datagrams --------------------------------------------------------------

void PairingMachine::send_offer_by_datagram(OfferDatagram to) {
    if (!target_) {
        return;
    }
    datagram_ = std::move(to);
    // With no send time the first datagram is due at once, not after kOfferResendInterval.
    datagram_sent_at_.reset();
}

// Gives the recipient's id once, when the answer window has run out. It has to run before expire
// or end_offer, since those clear datagram_ and the id would be lost.
std::optional<std::string> PairingMachine::expire_offer_datagrams() {
    if (!datagram_ || !gate_ || now() - gate_->opened_at() <= kOfferAnswerWindow) {
        return std::nullopt;
    }
    std::string to = std::move(datagram_->to_id);
    datagram_.reset();
    datagram_sent_at_.reset();
    return to;
}

std::optional<OfferDatagram> PairingMachine::offer_datagram_due(const EntryLookup& where) {
    if (!datagram_ || offer() == nullptr) {
        return std::nullopt;
    }
    const auto t = now();
    if (datagram_sent_at_ && t - *datagram_sent_at_ < kOfferResendInterval) {
        return std::nullopt;
    }
    // The device may have moved since the offer began; an entry heard at an
    // address that is no LAN IPv4 one (IPv6, link-local) keeps the last.
    if (const auto entry = where ? where(datagram_->to_id) : std::nullopt;
        entry && discovery::is_lan_ipv4(entry->host)) {
        datagram_->host = entry->host;
        datagram_->port = entry->port;
    }
    // The time is noted when the datagram is handed out, so a caller that then fails to send it
    // waits a full interval for the next.
    datagram_sent_at_ = t;
    return datagram_;
}

// ---- answers ------------------------------------------------------------------------------

AnswerVerdict PairingMachine::take(const PairingEvent& event) {
    // Cleared up front, so that a text which cannot be read does not leave the sender of the one
    // before it in place.
    last_sender_.clear();
    switch (kind_of(event)) {
        case TextKind::Ack:
            return take_ack(event);
        case TextKind::Reject:
            return take_reject(event);
        case TextKind::ByTag:
            break;
    }
    return AnswerVerdict::Malformed;
}

// Both TCP carriers share one key for an address, so changing between them gains no attempts. The
// others have no key: their wrong codes are not counted here and cannot lock a source. The relay
// pipe is counted at the gate instead.
std::optional<std::string> PairingMachine::counted_key(const PairingEvent& event) {
    switch (event.carrier) {
        case TextCarrier::Listener:
        case TextCarrier::OfferConnection:
            return "tcp " + event.source;
        case TextCarrier::RelayPipe:
        case TextCarrier::Datagram:
        case TextCarrier::DnsSd:
            break;
    }
    return std::nullopt;
}

bool PairingMachine::source_locked(const PairingEvent& event) const {
    if (relay_carrier(event.carrier)) {
        // Whoever holds the QR text and the credential joins here: the pipe
        // is the one place where guessing a code could pay, and its one
        // count is the one the hub's relay task keeps.
        return gate_ && gate_->locked();
    }
    const auto key = counted_key(event);
    if (!key) {
        return false;
    }
    // Looks up without inserting, so that asking about a source takes none of the
    // kMaxCountedSources places.
    const auto it = counted_.find(*key);
    return it != counted_.end() && it->second.locked(now());
}

void PairingMachine::count_wrong_code(const PairingEvent& event) {
    if (relay_carrier(event.carrier)) {
        if (gate_) {
            (void)gate_->count_wrong_code();
        }
        return;
    }
    if (const auto key = counted_key(event)) {
        count_mismatch(*key);
    }
}

void PairingMachine::count_mismatch(const std::string& key) {
    const auto t = now();
    if (!counted_.contains(key) && counted_.size() >= kMaxCountedSources) {
        // Room goes first from a source that is not locked, the quietest one.
        auto victim = counted_.end();
        // With A locked, B unlocked and last at 20 s, and C unlocked and last at 30 s, the victim
        // goes from A to B and stays there. A locked source goes only when all of them are locked,
        // as dropping it lifts its lock-out.
        for (auto it = counted_.begin(); it != counted_.end(); ++it) {
            const bool it_locked = it->second.locked(t);
            if (victim == counted_.end()) {
                victim = it;
                continue;
            }
            const bool victim_locked = victim->second.locked(t);
            if ((victim_locked && !it_locked) ||
                (victim_locked == it_locked && it->second.last < victim->second.last)) {
                victim = it;
            }
        }
        // kMaxCountedSources must be above zero, or the map could be empty here and victim would
        // still be end().
        counted_.erase(victim);
    }
    (void)counted_[key].count(t);
}

// Lower is better: 0 is located at the offer's host, 1 claims that host, 2 is located elsewhere
// and 3 claims to be elsewhere.
int PairingMachine::rank_of(const PairingEvent& event) const {
    const bool at_target = target_ && event.source == target_->host;
    const bool located = event.evidence() != SourceEvidence::Claimed;
    return (at_target ? 0 : 2) + (located ? 0 : 1);
}

// The order of the checks matters. An answer for another device, from another peer, by the wrong
// carrier or from the wrong place is turned away before its code is compared, so it costs no
// attempt.
AnswerVerdict PairingMachine::take_ack(const PairingEvent& event) {
    std::string from;
    std::string sas;
    if (event.carrier == TextCarrier::OfferConnection) {
        // On the connection that carried the offer the text need not name
        // its sender: it is the dialled device's.
        auto held = discovery::read_held_pairing_ack(event.text);
        from = held.from.value_or(target_ ? target_->id : std::string());
        sas = std::move(held.sas);
    } else {
        auto ack = discovery::PairingAckText::parse(event.text);
        if (!ack) {
            return AnswerVerdict::Malformed;
        }
        // The recipient is checked only when this device knows its own id, and not on the relay
        // pipe.
        if (!local_id_.empty() && ack->to_id != local_id_ && !relay_carrier(event.carrier)) {
            return AnswerVerdict::NotForUs;
        }
        // A sender calling itself "local" counts as unnamed and ends as Malformed below.
        from = ack->from_id == "local" ? std::string() : std::move(ack->from_id);
        sas = std::move(ack->sas);
    }
    last_sender_ = from;
    if (from.empty()) {
        // An answer that names nobody can only be trusted by its code, which
        // anyone who saw the offer has.
        return AnswerVerdict::Malformed;
    }
    if (!local_id_.empty() && from == local_id_) {
        return AnswerVerdict::NotForUs;
    }
    const OfferTarget* target = offer();
    if (target == nullptr) {
        return AnswerVerdict::NoOffer;
    }
    if ((target->route == OfferRoute::Relay) != relay_carrier(event.carrier)) {
        return AnswerVerdict::WrongCarrier;
    }
    // An offer made without an id takes any sender here; the code and the later proof have to
    // settle who it is.
    if (!target->id.empty() && from != target->id) {
        return AnswerVerdict::WrongPeer;
    }
    if (target->route == OfferRoute::Lan) {
        const bool located = event.evidence() != SourceEvidence::Claimed;
        // A TCP peer address says where its device is; a claim is checked
        // only where it is all there is to tell the offered device by.
        if ((located || target->id.empty()) && event.source != target->host) {
            return AnswerVerdict::WrongSource;
        }
    }
    // Comes before the code is compared, so a locked source gets the same verdict for the right
    // code as for a wrong one.
    if (source_locked(event)) {
        return AnswerVerdict::Locked;
    }
    // An empty code is refused by itself, so it could not match even a gate whose own code is
    // empty.
    if (sas.empty() || sas != gate_->code()) {
        count_wrong_code(event);
        return AnswerVerdict::SasMismatch;
    }
    // The answer being proved has left answers_, so the search below would miss it and queue a
    // second copy.
    if (proving_ && proving_->from_id == from) {
        return AnswerVerdict::Known;
    }
    const int rank = rank_of(event);
    const auto same = std::find_if(answers_.begin(), answers_.end(), [&](const Queued& q) {
        return q.answer.from_id == from && q.answer.source == event.source;
    });
    if (same != answers_.end()) {
        // The better evidence is kept, but the answer holds its order, so repeating it does not
        // move it back in line.
        if (rank < same->rank) {
            same->rank = rank;
            same->answer.carrier = event.carrier;
        }
        return AnswerVerdict::Known;
    }
    if (answers_.size() >= kMaxOfferAnswers) {
        // The worst answer waiting (the newest of them) makes room for a
        // better one; the answers that came first keep their place otherwise.
        auto worst = std::max_element(
            answers_.begin(), answers_.end(), [](const Queued& a, const Queued& b) {
                return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
            });
        // An equal rank does not displace anything. With ranks 0, 1, 3, 3 waiting in a full queue,
        // a new 1 removes the later 3, while a new 3 is Crowded.
        if (worst->rank <= rank) {
            return AnswerVerdict::Crowded;
        }
        answers_.erase(worst);
    }
    answers_.push_back(
        Queued{OfferAnswer{std::move(from), event.carrier, event.source}, rank, next_order_++});
    return AnswerVerdict::Queued;
}

// Keeps a claim that has just failed from being proved again and again. Rank 0 is exempt, so a
// failure cannot delay an answer located at the offer's host. The key holds id, source and
// carrier, so the same id from elsewhere is not held, and a clock that went back lifts the hold.
bool PairingMachine::proof_held(const Queued& queued) const {
    if (queued.rank == 0) {
        return false;
    }
    const auto failed =
        failed_proofs_.find({queued.answer.from_id, queued.answer.source, queued.answer.carrier});
    return failed != failed_proofs_.end() && now() >= failed->second &&
           now() - failed->second < kProofRetryGap;
}

std::optional<OfferAnswer> PairingMachine::next_to_prove() {
    // One proof runs at a time: nothing more is handed out until proof_result or end_offer clears
    // proving_.
    if (proving_ || answers_.empty() || offer() == nullptr) {
        return std::nullopt;
    }
    auto best = answers_.end();
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        // A held answer is passed over, not removed, so it can be picked once its gap is over.
        if (proof_held(*it)) {
            continue;
        }
        if (best == answers_.end() || it->rank < best->rank ||
            (it->rank == best->rank && it->order < best->order)) {
            best = it;
        }
    }
    if (best == answers_.end()) {
        return std::nullopt;
    }
    proving_ = best->answer;
    answers_.erase(best);
    // Each proof gets a new number, which sets apart two proofs of the same id.
    ++proof_ticket_;
    return proving_;
}

ProofOutcome PairingMachine::proof_result(std::uint64_t ticket, std::string_view from_id,
                                          bool proven) {
    if (ticket != proof_ticket_) {
        return ProofOutcome::Stale;
    }
    return proof_result(from_id, proven);
}

ProofOutcome PairingMachine::proof_result(std::string_view from_id, bool proven) {
    if (!proving_ || proving_->from_id != from_id) {
        return ProofOutcome::Stale;
    }
    if (proven) {
        end_offer();
        return ProofOutcome::Completed;
    }
    // The proof answers for the id whatever carried its claim: its other
    // copies go too.
    const std::string from(from_id);
    std::erase_if(answers_, [&](const Queued& q) { return q.answer.from_id == from; });
    // Drops entries that proof_held would no longer act on, so they do not push out ones that
    // still count.
    std::erase_if(failed_proofs_, [&](const auto& f) {
        return now() < f.second || now() - f.second >= kProofRetryGap;
    });
    if (failed_proofs_.size() >= kMaxOfferAnswers) {
        failed_proofs_.erase(
            std::min_element(failed_proofs_.begin(), failed_proofs_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    // The key is read from proving_, so this comes before the reset. The offer itself stays open
    // for the next answer.
    failed_proofs_[{from, proving_->source, proving_->carrier}] = now();
    proving_.reset();
    return ProofOutcome::Failed;
}

// ---- rejections ---------------------------------------------------------------------------

std::optional<std::string> PairingMachine::reject_sender(const PairingEvent& event,
                                                         bool& for_us) const {
    for_us = true;
    if (event.carrier == TextCarrier::OfferConnection) {
        auto from = discovery::reject_sender_field(discovery::trim_white_space(event.text));
        if (from && !from->empty()) {
            return from;
        }
        return target_ ? target_->id : std::string();
    }
    auto text = discovery::PairingRejectText::parse(event.text);
    if (!text || text->from_id.empty()) {
        return std::nullopt;
    }
    // Over TCP only the sender is read (a device that offered to an address
    // names the address as the recipient); a datagram must name this device.
    const bool names_us =
        local_id_.empty() || text->to_id == local_id_ || event.carrier != TextCarrier::Datagram;
    for_us = names_us && (local_id_.empty() || text->from_id != local_id_);
    return std::move(text->from_id);
}

// Each match uses up one expected copy. After a rejection taken from the listener, two datagrams
// are copies and a third goes on to the offer's checks.
bool PairingMachine::is_copy(const std::string& peer_id, TextCarrier carrier) {
    if (!taken_ || taken_->peer_id != peer_id || now() - taken_->at > kRejectionCopyWindow) {
        return false;
    }
    switch (carrier) {
        case TextCarrier::Datagram:
            // Two datagrams go out for each rejection.
            if (taken_->datagrams >= 2) {
                return false;
            }
            ++taken_->datagrams;
            return true;
        case TextCarrier::Listener:
            if (taken_->listener) {
                return false;
            }
            taken_->listener = true;
            return true;
        case TextCarrier::OfferConnection:  // answers the one offer it came on
        case TextCarrier::DnsSd:
        case TextCarrier::RelayPipe:
            break;
    }
    return false;
}

AnswerVerdict PairingMachine::take_reject(const PairingEvent& event) {
    bool for_us = true;
    const auto from = reject_sender(event, for_us);
    if (!from) {
        return AnswerVerdict::Malformed;
    }
    last_sender_ = *from;
    if (!for_us) {
        return AnswerVerdict::NotForUs;
    }
    // Asked before the offer is looked at: taken_ outlives end_offer and begin_offer, so a late
    // copy does not end a new offer to the same device.
    if (is_copy(*from, event.carrier)) {
        return AnswerVerdict::Copy;
    }
    const OfferTarget* target = offer();
    if (target == nullptr) {
        return AnswerVerdict::NoOffer;
    }
    if ((target->route == OfferRoute::Relay) != relay_carrier(event.carrier)) {
        return AnswerVerdict::WrongCarrier;
    }
    if (!target->id.empty() && *from != target->id) {
        return AnswerVerdict::WrongPeer;
    }
    if (target->route == OfferRoute::Lan) {
        if (event.source != target->host) {
            return AnswerVerdict::WrongSource;
        }
        if (event.evidence() == SourceEvidence::Claimed) {
            // One forged packet could say this: the offer stays out for the
            // device's own answer, which also comes over TCP.
            return AnswerVerdict::Hint;
        }
    }
    // A rejection that came in on the listener uses up the listener's copy at once; one that came
    // on the offer's connection leaves it to come.
    taken_ = TakenRejection{*from, now(), 0, event.carrier == TextCarrier::Listener};
    rejected_by_ = *from;
    end_offer();
    return AnswerVerdict::Ended;
}

// Only a rejection over the listener, from the very host the request came from, can withdraw it.
// Nothing is changed here, so it can be asked for several requests in turn.
bool PairingMachine::withdraws_request(const PairingEvent& event, std::string_view from_id,
                                       std::string_view host) const {
    if (kind_of(event) != TextKind::Reject || event.carrier != TextCarrier::Listener ||
        event.source != host) {
        return false;
    }
    bool for_us = true;
    const auto from = reject_sender(event, for_us);
    return for_us && from && *from == from_id;
}

// ---- pairings taken by their code alone ---------------------------------------------

void PairingMachine::hold_provisional(ProvisionalPairing pairing) {
    // The older entry for the id goes first, so an id is held once and renewing it in a full list
    // does not push out another pairing.
    drop_provisional(pairing.id);
    pairing.lapses_at = now() + kProvisionalLifetime;
    if (provisional_.size() >= kMaxProvisional) {
        provisional_.pop_front();
    }
    provisional_.push_back(std::move(pairing));
}

// Removes what has run out and gives back the ids, so the caller can undo what it keeps for them.
std::vector<std::string> PairingMachine::lapse_provisional() {
    std::vector<std::string> lapsed;
    const auto at = now();
    std::erase_if(provisional_, [&](const ProvisionalPairing& p) {
        if (at < p.lapses_at) {
            return false;
        }
        lapsed.push_back(p.id);
        return true;
    });
    return lapsed;
}

std::optional<ProvisionalPairing> PairingMachine::promote_provisional(std::string_view id) {
    const auto it = std::find_if(provisional_.begin(), provisional_.end(),
                                 [&](const auto& p) { return p.id == id; });
    // At lapses_at itself the pairing is already over, as in lapse_provisional. It is left in the
    // list, so that call can still report it.
    if (it == provisional_.end() || now() >= it->lapses_at) {
        return std::nullopt;
    }
    ProvisionalPairing out = std::move(*it);
    provisional_.erase(it);
    return out;
}

void PairingMachine::drop_provisional(std::string_view id) {
    std::erase_if(provisional_, [&](const auto& p) { return p.id == id; });
}

}  // namespace crvn::pairing
