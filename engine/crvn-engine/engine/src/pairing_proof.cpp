// Completing a LAN pairing: an acknowledgement is only a hint, so the peer
// must then prove over the authenticated channel, where it is known, that it
// holds the key its id derives from and trusts this device. The same probes
// prove a trusted device's new address before the peer table takes it.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>

#include <algorithm>
#include <set>
#include <utility>

#include "trust_rows.h"

namespace crvn::engine {

using detail::known_fp;
using detail::trusted_id;

std::optional<DiscoveredPeer> Engine::known_peer(std::string_view id) const {
    const auto& peers = discovery_.peers;
    const auto it =
        std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == id; });
    if (it == peers.end() || it->host.empty() || it->port == 0)
        return std::nullopt;
    return *it;
}

void Engine::take_relay_ack(const std::string& from, bool proved) {
    if (pairing_.crossnet_pending() && proved) {
        // The relay pipe of a scanned QR text carries this answer, proved
        // on that pipe.
        pairing_.end_offer();
        complete_pairing(from, std::optional<std::string>(pairing_.code_peer()));
        return;
    }
    if (pairing_.crossnet_pending()) {
        hold_provisional_pairing(from);
        return;
    }
    log::warn(kLogTarget, "pairing ack ignored: no cross-network pairing waits for it",
              {{"event", "pairing_ack_no_session"}, {"from", from}});
}

void Engine::hold_provisional_pairing(const std::string& from) {
    // The scanner closed its pipe after its answer, as the plain protocol
    // has it, so nothing proved that it holds the key of the id it names:
    // whoever holds the QR text could have answered under that id.
    if (trusted_id(trust_, from)) {
        // A row already proved stays as it is; an unproved answer neither
        // replaces its binding nor adds a second row.
        log::info(kLogTarget, "cross-network pairing answered unproved by a trusted device",
                  {{"event", "pairing_provisional_trusted"}, {"peer", from}});
        discovery_.last_mdns_event = "pairing_ack_relay_unproved from=" + from;
        end_outbound_pairing();
        return;
    }
    const auto label = peer_name_and_fingerprint(from);
    pairing::ProvisionalPairing held;
    held.id = from;
    held.name = label ? label->first : from;
    held.fingerprint = label && known_fp(label->second)
                           ? label->second
                           : crypto::short_fingerprint(crypto::as_bytes(from));
    held.binding = pairing_.binding();
    pairing_.hold_provisional(std::move(held));
    log::info(kLogTarget, "cross-network pairing held provisionally until a session proves it",
              {{"event", "pairing_provisional"}, {"peer", from}});
    discovery_.last_mdns_event = "pairing_provisional from=" + from;
    end_outbound_pairing();
    sync_hub_state();
}

void Engine::take_provisional_proofs() {
    bool changed = !pairing_.lapse_provisional().empty();
    for (const auto& id : hub_state_->take_provisional_proved()) {
        auto held = pairing_.promote_provisional(id);
        if (!held) {
            continue;
        }
        changed = true;
        if (!persist_pairing_trust(held->id, held->name, held->fingerprint, held->binding)) {
            continue;
        }
        for (auto& rec : devices_) {
            if (rec.id == held->id)
                rec.trusted = true;
        }
        log::info(kLogTarget, "provisional pairing proved by a session; trust stored",
                  {{"event", "pairing_trusted"}, {"peer", held->id}});
        discovery_.last_mdns_event = "pairing_provisional_proved from=" + held->id;
    }
    if (changed)
        sync_hub_state();
}

void Engine::prove_next_answer() {
    if (!hub_) {
        return;
    }
    if (auto answer = pairing_.next_to_prove()) {
        start_pairing_proof(*answer);
    }
}

void Engine::start_pairing_proof(const pairing::OfferAnswer& answer) {
    const pairing::OfferTarget* target = pairing_.offer();
    if (target == nullptr) {
        return;
    }
    discovery_.last_mdns_event = "pairing_proof_probe from=" + answer.from_id;
    // Where the offered device is known, whatever carried the answer.
    if (auto sent = hub_->request_identity_probe(target->host, target->port, answer.from_id,
                                                 pairing_.proof_ticket());
        !sent) {
        log::warn(kLogTarget, "pairing proof probe enqueue failed", {{"error", sent.error()}});
        (void)pairing_.proof_result(answer.from_id, false);
    }
}

void Engine::take_identity_proofs() {
    for (auto& proof : hub_state_->take_identity_proofs()) {
        // Address probes go out under ticket 0; the machine's start at 1.
        const bool proven = proof.verdict == transfer_hub::TrustVerdict::Trusted;
        const auto outcome = proof.ticket == 0
                                 ? pairing::ProofOutcome::Stale
                                 : pairing_.proof_result(proof.ticket, proof.peer_id, proven);
        if (outcome == pairing::ProofOutcome::Completed) {
            complete_pairing(proof.peer_id, std::optional<std::string>(pairing_.code_peer()));
            // The signed answer came from where the device was probed.
            discovery_.confirm_address(proof.peer_id, proof.host, proof.port);
            continue;
        }
        if (outcome == pairing::ProofOutcome::Failed) {
            // Anyone who overheard the offer can acknowledge it: an answer
            // that fails its proof is ignored, and the offer waits on for the
            // peer's own.
            log::warn(kLogTarget, "pairing not stored: the peer did not prove its key",
                      {{"event", "pairing_unproven"},
                       {"from", proof.peer_id},
                       {"verdict", transfer_hub::to_string(proof.verdict)}});
            discovery_.last_mdns_event = "pairing_unproven from=" + proof.peer_id;
            continue;
        }
        if (proof.ticket != 0 || !trusted_id(trust_, proof.peer_id))
            continue;
        if (proof.verdict != transfer_hub::TrustVerdict::Unknown) {
            discovery_.confirm_address(proof.peer_id, proof.host, proof.port);
        } else {
            log::info(kLogTarget, "claimed address of a trusted peer not proved",
                      {{"peer", proof.peer_id}, {"host", proof.host}, {"port", proof.port}});
            discovery_.address_unproved(proof.peer_id, proof.host, proof.port);
        }
    }
    prove_next_answer();
}

void Engine::probe_address_hints() {
    const auto hints = discovery_.take_address_hints();
    const auto rechecks = discovery_.take_address_rechecks();
    if (!hub_)
        return;
    // Each follows a claim a probe proved, so the limits on those bound them.
    for (const auto& at : rechecks) {
        if (!trusted_id(trust_, at.id))
            continue;
        if (auto sent = hub_->request_identity_probe(at.host, at.port, at.id, 0, true); !sent) {
            log::warn(kLogTarget, "address recheck enqueue failed", {{"error", sent.error()}});
        }
    }
    if (hints.empty())
        return;
    const auto now = clock_->now_steady();
    std::erase_if(address_probed_at_,
                  [&](const auto& kv) { return now - kv.second >= kAddressProbeInterval; });
    // The probes of one interval are shared per source host, since the port a
    // claim names is the claimer's to choose; and each device's newest claim
    // is tried first and is never turned away by claims from other hosts.
    const auto host_of = [](const std::string& key) {
        const auto at = key.find('@');
        return key.substr(at + 1, key.rfind(':') - at - 1);
    };
    std::set<std::string> first_of_id;
    for (auto it = hints.rbegin(); it != hints.rend(); ++it) {
        const auto& hint = *it;
        if (!trusted_id(trust_, hint.id))
            continue;
        const bool newest = first_of_id.insert(hint.id).second;
        const auto from_host =
            std::count_if(address_probed_at_.begin(), address_probed_at_.end(),
                          [&](const auto& kv) { return host_of(kv.first) == hint.host; });
        if (static_cast<std::size_t>(from_host) >= kMaxAddressProbesPerHost ||
            (!newest && address_probed_at_.size() >= kMaxAddressProbes))
            continue;
        const std::string key = hint.id + "@" + hint.host + ":" + std::to_string(hint.port);
        if (!address_probed_at_.emplace(key, now).second)
            continue;
        if (auto sent = hub_->request_identity_probe(hint.host, hint.port, hint.id, 0); !sent) {
            log::warn(kLogTarget, "address probe enqueue failed", {{"error", sent.error()}});
        }
    }
}

void Engine::end_outbound_pairing() {
    pairing_.end_offer();
    pairing_.drop_code();
    pairing_.set_crossnet_pending(false);
    if (hub_)
        hub_->cancel_pairing();
}

void Engine::clear_pairing_answers() {
    discovery_.pairing_events.clear();
    (void)hub_state_->take_pairing_ack();
    (void)hub_state_->take_pairing_texts();
    // A proof still out answers a ticket nothing waits for any more.
    pairing_.forget_proof();
}

void Engine::complete_pairing(const std::string& a, const std::optional<std::string>& p) {
    auto& d = discovery_;
    auto label = peer_name_and_fingerprint(a);
    if (!label && p)
        label = peer_name_and_fingerprint(*p);
    std::string name = label ? label->first : a;
    std::string fp = label ? label->second : crypto::short_fingerprint(crypto::as_bytes(a));
    if (p && *p != a) {
        // The peer answered under its real id (the offer went to its
        // address): the row of the made-up id moves, unless it is bound to an
        // identity key, which a move would drop.
        const auto& rows = trust_.records();
        const auto old_row =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == *p; });
        if (old_row == rows.end() || old_row->identity_pubkey.empty()) {
            trust_.migrate_id(*p, a, name, fp);
            trust_.forget(*p);
        }
        for (auto& rec : devices_) {
            if (rec.id == *p) {
                rec.id = a;
                rec.name = name;
                if (known_fp(fp))
                    rec.fingerprint_suffix = fp;
                rec.trusted = true;
                break;
            }
        }
        const bool has_real = std::any_of(d.peers.begin(), d.peers.end(),
                                          [&](const auto& peer) { return peer.id == a; });
        for (auto& peer : d.peers) {
            if (peer.id == *p && !has_real) {
                peer.id = a;
                if (known_fp(fp))
                    peer.fingerprint_suffix = fp;
                break;
            }
        }
        if (const auto seen = d.last_seen.find(*p); seen != d.last_seen.end()) {
            const auto at = seen->second;
            d.last_seen.erase(seen);
            d.last_seen[a] = at;
        } else {
            d.last_seen[a] = clock_->now_steady();
        }
        d.id_aliases[*p] = a;
    }
    const bool stored = persist_pairing_trust(a, name, fp, pairing_.take_binding());
    if (stored) {
        const std::string kept_fp =
            known_fp(fp) ? fp : crypto::short_fingerprint(crypto::as_bytes(a));
        for (auto& rec : devices_) {
            if (rec.id == a || rec.fingerprint_suffix == kept_fp)
                rec.trusted = true;
        }
    }
    if (stored) {
        log::info(kLogTarget, "pairing acknowledged and proved; trust stored",
                  {{"event", "pairing_trusted"}, {"peer", a}});
    } else {
        log::error(kLogTarget, "pairing acknowledged and proved; trust not stored",
                   {{"event", "pairing_trust_not_stored"}, {"peer", a}});
        discovery_.last_mdns_event = "pairing_not_stored from=" + a;
    }
    end_outbound_pairing();
    if (stored)
        pairing_.set_code_peer(a);
    sync_hub_state();
}

}  // namespace crvn::engine
