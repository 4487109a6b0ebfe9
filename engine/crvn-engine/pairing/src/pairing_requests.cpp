// The requests other devices make of this one: the one first in line, those
// waiting behind it, the one shown to the user, and the echo window of a
// request this device turned away.
#include <crvn/common/log.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/pairing/pairing_machine.h>

#include <algorithm>

namespace crvn::pairing {

using discovery::InboundPairingOffer;
using discovery::PairingEvent;

namespace {
constexpr std::string_view kRequestsLogTarget = "crvn_pairing";
}  // namespace

bool PairingMachine::answered_request(const InboundPairingOffer& offer) const {
    return last_rejected_ && last_rejected_->peer_id == offer.from_id &&
           last_rejected_->sas == offer.sas;
}

void PairingMachine::note_rejected(std::string peer_id, std::string sas) {
    // Turning the same request away again extends its window, and keeps
    // when its copies were last answered.
    auto echoed = last_rejected_ && last_rejected_->peer_id == peer_id && last_rejected_->sas == sas
                      ? last_rejected_->echoed_at
                      : std::nullopt;
    last_rejected_ =
        discovery::RejectedPairingOffer{std::move(peer_id), std::move(sas), now(), echoed};
}

bool PairingMachine::acknowledged_copy(std::string_view peer_id, std::string_view code) const {
    return std::any_of(acknowledged_.begin(), acknowledged_.end(), [&](const auto& a) {
        return a.peer_id == peer_id && a.sas == code && now() >= a.at &&
               now() - a.at < kRequestEchoInterval;
    });
}

bool PairingMachine::acknowledged_lately(std::string_view peer_id) const {
    return std::any_of(acknowledged_.begin(), acknowledged_.end(), [&](const auto& a) {
        return a.peer_id == peer_id && now() >= a.at && now() - a.at < kRequestEchoInterval;
    });
}

void PairingMachine::note_acknowledged(std::string peer_id, std::string code) {
    std::erase_if(acknowledged_, [&](const auto& a) {
        return (a.peer_id == peer_id && a.sas == code) || now() < a.at ||
               now() - a.at >= kRequestEchoInterval;
    });
    if (acknowledged_.size() >= kMaxQueuedRequests) {
        acknowledged_.pop_front();
    }
    acknowledged_.push_back({std::move(peer_id), std::move(code), now(), std::nullopt});
}

RequestVerdict PairingMachine::take_request(InboundPairingOffer offer) {
    if (acknowledged_copy(offer.from_id, offer.sas)) {
        return RequestVerdict::Repeat;
    }
    if (answered_request(offer) && now() - last_rejected_->at < kRequestEchoWindow) {
        auto& echoed = last_rejected_->echoed_at;
        if (echoed && now() - *echoed < kRequestEchoInterval) {
            return RequestVerdict::Repeat;
        }
        echoed = now();
        return RequestVerdict::Echo;
    }
    promote_queued_request();
    if (!first_) {
        first_ = std::move(offer);
        return RequestVerdict::First;
    }
    if (first_->from_id == offer.from_id && first_->sas == offer.sas) {
        return RequestVerdict::First;  // a copy by another carrier
    }
    log::debug(kRequestsLogTarget, "pairing request waits: another request is first",
               {{"from_id", offer.from_id}, {"first", first_->from_id}});
    if (offer.from_id == first_->from_id) {
        return RequestVerdict::Waiting;  // the first device is answered first
    }
    // Its newest request keeps the place the device (or its host) took
    // first, unless it is located and that place is behind datagram-only ones.
    const auto same = std::find_if(queued_.begin(), queued_.end(), [&](const auto& q) {
        return q.from_id == offer.from_id || q.host == offer.host;
    });
    const auto first_weak =
        std::find_if(queued_.begin(), queued_.end(), [](const auto& q) { return !q.located; });
    if (same != queued_.end()) {
        if (!offer.located || same->located || same <= first_weak) {
            offer.located = offer.located || same->located;
            *same = std::move(offer);
            return RequestVerdict::Waiting;
        }
        queued_.erase(same);
    }
    if (!offer.located) {
        if (queued_.size() < kMaxQueuedRequests) {
            queued_.push_back(std::move(offer));
        }
        return RequestVerdict::Waiting;
    }
    auto at =
        std::find_if(queued_.begin(), queued_.end(), [](const auto& q) { return !q.located; });
    if (queued_.size() >= kMaxQueuedRequests) {
        if (at == queued_.end()) {
            return RequestVerdict::Waiting;  // every place is held by a located request
        }
        // The oldest datagram-only request makes room.
        at = queued_.erase(at);
    }
    queued_.insert(at, std::move(offer));
    return RequestVerdict::Waiting;
}

std::optional<InboundPairingOffer> PairingMachine::take_first_request() {
    auto first = std::exchange(first_, std::nullopt);
    if (first) {
        shown_.reset();
    }
    return first;
}

std::optional<std::string> PairingMachine::expire_first_request() {
    if (!first_ || now() - first_->received_at <= kRequestLifetime) {
        return std::nullopt;
    }
    std::string from = std::move(first_->from_id);
    first_.reset();
    return from;
}

void PairingMachine::promote_queued_request() {
    (void)expire_first_request();
    while (!first_ && !queued_.empty()) {
        InboundPairingOffer next = std::move(queued_.front());
        queued_.pop_front();
        if (!answered_request(next) && now() - next.received_at <= kRequestLifetime) {
            first_ = std::move(next);
        }
    }
}

std::optional<InboundPairingOffer> PairingMachine::settle_requests(
    const std::function<bool(std::string_view)>& trusted) {
    // One that outlived its lifetime is no longer shown nor confirmable:
    // its sender stopped waiting too.
    (void)expire_first_request();
    if (!first_ && shown_ && now() - shown_->received_at > kRequestLifetime) {
        if (code_peer_ == shown_->from_id && code_ == shown_->sas) {
            drop_code();
        }
        shown_.reset();
    }
    // Our own offer ended unanswered when it expired; while it is out, the
    // requests of others wait.
    (void)expire();
    const auto* out = offer();
    const bool outbound_active = out != nullptr && out->route == OfferRoute::Lan;
    promote_queued_request();
    std::optional<InboundPairingOffer> acknowledge;
    if (first_) {
        const bool shown_is_other =
            shown_ && (shown_->from_id != first_->from_id || shown_->sas != first_->sas);
        if (trusted && trusted(first_->from_id)) {
            note_acknowledged(first_->from_id, first_->sas);
            acknowledge = std::move(first_);
            first_.reset();
            if (!shown_is_other) {
                shown_.reset();
            }
        } else if (!shown_is_other && !outbound_active) {
            // The prompt and the code that confirm checks are this one
            // request's; while our own offer is out, the request waits.
            if (!shown_) {
                shown_ = first_;
                withdrawn_by_.reset();
            }
            code_peer_ = first_->from_id;
            set_code(first_->sas);
        }
    }
    shown_at_settle_.clear();
    for (const auto* shown : {first_ ? &*first_ : nullptr, shown_ ? &*shown_ : nullptr}) {
        if (shown) {
            shown_at_settle_.emplace_back(shown->from_id, shown->sas);
        }
    }
    return acknowledge;
}

std::optional<std::string> PairingMachine::withdrawal_in(const PairingEvent& event) const {
    const auto shown_before = [&](const InboundPairingOffer& o) {
        return o.received_at <= event.received_at ||
               std::find(shown_at_settle_.begin(), shown_at_settle_.end(),
                         std::pair{o.from_id, o.sas}) != shown_at_settle_.end();
    };
    for (const auto* shown : {first_ ? &*first_ : nullptr, shown_ ? &*shown_ : nullptr}) {
        if (shown && shown_before(*shown) &&
            withdraws_request(event, shown->from_id, shown->host)) {
            return shown->from_id;
        }
    }
    return std::nullopt;
}

bool PairingMachine::withdraw_request(const std::string& from) {
    std::erase_if(queued_, [&](const auto& q) { return q.from_id == from; });
    std::optional<InboundPairingOffer> shown = shown_;
    if (first_ && first_->from_id == from) {
        shown = shown ? shown : first_;
        first_.reset();
    }
    if (!shown || shown->from_id != from) {
        return false;
    }
    // A copy of the same request still on its way is refused, not shown again.
    note_rejected(from, shown->sas);
    if (shown_ && shown_->from_id == from) {
        shown_.reset();
    }
    const auto* out = offer();
    if (!(out && out->route == OfferRoute::Lan) && code_peer_ == from) {
        drop_code();
    }
    withdrawn_by_ = from;
    return true;
}

void PairingMachine::end_shown_request() {
    code_.reset();
    end_offer();
    shown_.reset();
    first_.reset();
}

void PairingMachine::cancel() {
    withdrawn_by_.reset();
    drop_code();
    end_offer();
    clear_rejection();
    shown_.reset();
    crossnet_pending_ = false;
}

void PairingMachine::clear_requests() {
    first_.reset();
    queued_.clear();
    last_rejected_.reset();
    shown_at_settle_.clear();
}

}  // namespace crvn::pairing
