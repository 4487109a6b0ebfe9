// Offer decisions, transfer control and transfer invitations.
#include <arpa/inet.h>
#include <crvn/common/log.h>
#include <crvn/engine/engine.h>

#include <algorithm>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

using session::TransferPhase;

// An id naming "whichever offer is pending".
bool any_offer_id(const std::optional<std::string>& id) {
    // A missing id, "" and "legacy" all count here, whereas empty_id leaves "legacy" out. The two
    // are therefore not interchangeable: this one decides whether an id must match a listed offer,
    // the other what is handed to the hub.
    return !id || id->empty() || *id == "legacy";
}

bool empty_id(const std::optional<std::string>& id) {
    return !id || id->empty();
}

// The view borrows the caller's string. The session methods below take their id by value, so it
// stays valid until they return.
std::optional<std::string_view> as_view(const std::optional<std::string>& id) {
    if (empty_id(id))
        return std::nullopt;
    return std::string_view(*id);
}

}  // namespace

Result<> Engine::accept_offer(std::optional<std::string> offer_id) {
    // With nothing pending this fails even when no id was given; reject_offer has no such check,
    // so a rejection without an id succeeds when there is nothing to reject.
    if (!hub_state_->pending_offer())
        return fail("no pending offer");
    if (!any_offer_id(offer_id)) {
        // A decision names one offer; an id that matches none must not settle
        // some other offer, nor pass as done.
        const auto offers = hub_state_->pending_offers();
        if (std::none_of(offers.begin(), offers.end(),
                         [&](const auto& o) { return o.offer_id == *offer_id; })) {
            return fail("no pending offer");
        }
    }
    if (!hub_)
        return fail("transfer hub missing");
    // Only a missing or empty id becomes nullopt. "legacy" skips the match above but still reaches
    // the hub as the text "legacy".
    if (auto sent = hub_->accept_offer(empty_id(offer_id) ? std::nullopt : offer_id); !sent) {
        return fail(sent.error());
    }
    return {};
}

Result<> Engine::accept_transfer() {
    auto accepted = accept_offer(std::nullopt);
    if (accepted)
        log::info(kLogTarget, "incoming transfer accepted", {{"event", "receive_accepted"}});
    return accepted;
}

// An id that matches no pending offer is an error, as in accept_offer. Past that check the call
// reports success whatever the hub answers, and also when there is no hub.
Result<> Engine::reject_offer(std::optional<std::string> offer_id) {
    if (!any_offer_id(offer_id)) {
        const auto offers = hub_state_->pending_offers();
        if (std::none_of(offers.begin(), offers.end(),
                         [&](const auto& o) { return o.offer_id == *offer_id; })) {
            return fail("no pending offer");
        }
    }
    if (hub_) {
        (void)hub_->reject_offer(empty_id(offer_id) ? std::nullopt : offer_id);
    }
    return {};
}

Result<> Engine::reject_transfer() {
    log::info(kLogTarget, "incoming transfer rejected", {{"event", "receive_rejected"}});
    return reject_offer(std::nullopt);
}

// A non-empty id must name a known session. If pause_sessions then reports that it paused nothing,
// the call still succeeds, but no pause is logged.
Result<> Engine::pause_session(std::optional<std::string> session_id) {
    const auto id = as_view(session_id);
    if (id && hub_state_->find_sessions(id).empty())
        return fail("no such session");
    if (hub_state_->pause_sessions(id)) {
        if (id) {
            log::info(kLogTarget, "transfer paused",
                      {{"event", "transfer_paused"}, {"session_id", *id}});
        } else {
            log::info(kLogTarget, "transfer paused", {{"event", "transfer_paused"}});
        }
        return {};
    }
    // Only a call without an id may touch the overall phase, and only from Transferring, so an
    // idle or preparing engine is never shown as paused. resume_session mirrors this from Paused.
    if (!id && hub_state_->phase() == TransferPhase::Transferring) {
        hub_state_->set_phase(TransferPhase::Paused);
    }
    return {};
}

Result<> Engine::resume_session(std::optional<std::string> session_id) {
    const auto id = as_view(session_id);
    if (id && hub_state_->find_sessions(id).empty())
        return fail("no such session");
    if (hub_state_->resume_sessions(id)) {
        if (id) {
            log::info(kLogTarget, "transfer resumed",
                      {{"event", "transfer_resumed"}, {"session_id", *id}});
        } else {
            log::info(kLogTarget, "transfer resumed", {{"event", "transfer_resumed"}});
        }
        return {};
    }
    if (!id && hub_state_->phase() == TransferPhase::Paused) {
        hub_state_->set_phase(TransferPhase::Transferring);
    }
    return {};
}

Result<> Engine::cancel_session(std::optional<std::string> session_id) {
    const auto id = as_view(session_id);
    if (id) {
        log::info(kLogTarget, "transfer cancelled",
                  {{"event", "transfer_cancelled"}, {"session_id", *id}});
    } else {
        log::info(kLogTarget, "transfer cancelled", {{"event", "transfer_cancelled"}});
    }
    if (id) {
        // The places are asked in the order a batch passes through them: queue, taken by a worker,
        // session. A batch that moves on between two checks can then still be met at the next one.
        const auto queued = hub_state_->queued_batches();
        const bool queued_match = std::any_of(queued.begin(), queued.end(),
                                              [&](const auto& q) { return q.session_id == *id; });
        // A batch its worker took off the queue is still this id's until its
        // session starts.
        if (!queued_match && !hub_state_->is_send_taken(*id) &&
            hub_state_->find_sessions(id).empty())
            return fail("no such session");
    }
    hub_state_->cancel_sessions(id);
    // Cancelling without an id also turns down the pending offer and zeroes the byte counter.
    // Cancelling one session leaves both alone, since they may belong to another transfer.
    if (!id) {
        if (hub_)
            (void)hub_->reject_offer(std::nullopt);
        hub_state_->bytes_done.store(0, std::memory_order_relaxed);
    }
    return {};
}

Result<> Engine::note_xfer_invite(std::string from_id, std::string host_given, std::uint16_t port,
                                  std::string name, std::uint64_t bytes, std::uint32_t count) {
    const std::string host(trim_unicode(host_given));
    if (from_id.empty() || port == 0 || host.empty())
        return fail("xfer invite incomplete");
    in_addr addr{};
    // inet_pton with AF_INET takes dotted IPv4 only, so a host name or an IPv6 address is refused
    // here and never looked up.
    bool ok = ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
    if (ok) {
        const auto first = static_cast<std::uint8_t>(ntohl(addr.s_addr) >> 24);
        ok = addr.s_addr != 0 && !(first >= 224 && first <= 239);
    }
    if (!ok)
        return fail("xfer invite bad host " + host);
    if (name.empty())
        name = "file";
    if (count == 0)
        count = 1;
    // One invitation is held at a time, so a newer one replaces the last. It is stored before the
    // events are pumped.
    discovery_.xfer_invite = XferInvite{from_id, host, name, bytes, port, count};
    discovery_.last_mdns_event = "note_xfer_invite from=" + from_id + "@" + host + ":" +
                                 std::to_string(port) + " n=" + std::to_string(count) +
                                 " name=" + name;
    log::info(
        kLogTarget, "note_xfer_invite",
        {{"from_id", from_id}, {"host", host}, {"port", port}, {"count", count}, {"name", name}});
    pump_hub_events();
    return {};
}

}  // namespace crvn::engine
