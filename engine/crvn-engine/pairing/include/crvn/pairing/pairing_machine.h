#pragma once
// This device's outbound pairing offer as one state machine: the device it
// went to, where that device is known, the code, the route it may be
// answered on, the answers that came with their carrier and source, and one
// lock-out. Every carrier (datagrams, DNS-SD, the hub's listener, the
// offer's own connection, a relay pipe) hands it the raw text it received;
// the rules below apply to all of them alike.
//
// The rule of evidence: a datagram's (or record's) source address is only a
// claim; a TCP connection's peer address says where a device is; only a
// signed answer (the proof probe) says which device it is. So:
//   - an acknowledgement is never trust by itself: it queues, with its
//     carrier and source, and the engine proves its sender where the
//     offered device is known; answers from that address go first;
//   - only the offered device ends the offer: on the offer's own connection,
//     or over TCP from where that device is known (a datagram is a hint);
//   - a cross-network offer is answered and ended only on its relay pipe;
//   - wrong codes lock out the source that sent them (a TCP peer address or
//     the relay pipe), never the device the offer went to; claimed sources
//     are not counted, since a forged one would lock out its victim. The
//     relay pipe's count is the offer's gate's (see offer_gate.h), which
//     the hub's relay task judges the pipe's answers at.
//
// It also holds the other half of pairing: the code on show here (ours
// while an offer of ours is out, the asking device's while its request is
// shown), the lock-out of codes typed here, and the request shown to the user.
//
// No I/O and no thread: the engine calls it under its lock, with the clock
// it owns.

#include <crvn/discovery/pairing_event.h>
#include <crvn/pairing/code_guesses.h>
#include <crvn/pairing/offer_gate.h>
#include <crvn/platform/clock.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace crvn::pairing {

// Acknowledgements waiting for their proof. A sender whose proof failed is
// proved again when it answers again: the device the offer went to fails
// until its user has confirmed, so a forged answer in its name must never
// shut its own answer out.
inline constexpr std::size_t kMaxOfferAnswers = 16;
// Each proof is a connection to the offered device. After one failed, the
// same id claimed from the same source by the same carrier is proved again
// no sooner than this,
// so a host repeating a forged answer cannot keep this device dialling;
// an answer over TCP from where the offered device is known never waits.
inline constexpr std::chrono::seconds kProofRetryGap{5};
// Sources whose wrong codes are counted at once.
inline constexpr std::size_t kMaxCountedSources = 64;
// A device that turns an offer away sends its rejection on every carrier at
// once; copies within this of the one that ended the offer are that same
// rejection, never the peer ending what came since.
inline constexpr std::chrono::seconds kRejectionCopyWindow{5};
// A cross-network pairing answered by a scanner that closed its pipe at once
// (and so could not prove its key there) is held provisionally this long for
// a session whose handshake proves the id; then it lapses. Long enough for
// the first send that follows a pairing, short enough that a row a holder
// of the QR text made under someone else's id does not linger.
inline constexpr std::chrono::hours kProvisionalLifetime{1};
// Provisional pairings held at once; the oldest gives way.
inline constexpr std::size_t kMaxProvisional = 16;
// A request another device makes of this one stands this long; requests
// waiting behind the one shown, one place per device and per host.
inline constexpr std::chrono::seconds kRequestLifetime{120};
inline constexpr std::size_t kMaxQueuedRequests = 16;
// A request repeated with the code this device turned away within this is
// that same request still on its way: it is turned away again.
inline constexpr std::chrono::seconds kRequestEchoWindow{30};
// Its copies are turned away at most this often (the asking device repeats
// its request once a second): each answer goes to the address a datagram
// claims, so copies under forged sources must not each draw one.
inline constexpr std::chrono::seconds kRequestEchoInterval{1};
// Codes typed here: this many wrong ones lock the entry for a while.
inline constexpr std::uint32_t kSasMaxMismatches = 3;
inline constexpr std::chrono::seconds kSasLockout{30};
// A LAN offer also goes out by datagram, again this often while it is
// answerable: a datagram may be lost, and the asked device may only come
// up (or move) after the first one.
inline constexpr std::chrono::seconds kOfferResendInterval{1};

struct OfferTarget {
    // Empty for an offer made to an address (manual connect): the device
    // names itself in its answer, and the proof checks that name.
    std::string id;
    std::string host;
    std::uint16_t port = 0;
    std::string sas;
    OfferRoute route = OfferRoute::Lan;
    // The hub's run of this offer (its pairing generation); 0 when none.
    std::uint64_t hub_generation = 0;
};

// Where the offer's datagram goes: the asked device's entry in the peer
// table (its id there; for an offer to an address, that address) and where
// the entry was last heard on the LAN.
struct OfferDatagram {
    std::string to_id;
    std::string sas;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const OfferDatagram&) const = default;
};

// Where the peer table has an entry now (its host and port).
struct EntryAddress {
    std::string host;
    std::uint16_t port = 0;
};
using EntryLookup = std::function<std::optional<EntryAddress>(std::string_view id)>;

// An acknowledgement that passed every rule but the proof.
struct OfferAnswer {
    std::string from_id;
    discovery::TextCarrier carrier = discovery::TextCarrier::Datagram;
    std::string source;
    bool operator==(const OfferAnswer&) const = default;
};

enum class AnswerVerdict : std::uint8_t {
    Queued,        // an acknowledgement waiting for its proof
    Known,         // the same answer is already queued or being proved
    Ended,         // a rejection that ended the offer
    Hint,          // a rejection only claimed to come from the offered device
    Copy,          // another copy of the rejection that ended the offer
    NoOffer,       // nothing is offered (or the offer expired)
    NotForUs,      // addressed to another device, or from this one
    Malformed,     // not a pairing answer text, or without a sender id
    WrongPeer,     // from a device the offer did not go to
    WrongSource,   // not from where the offered device is known
    WrongCarrier,  // this offer cannot be answered on that carrier
    SasMismatch,   // another code (or none)
    Locked,        // its source sent too many wrong codes
    Crowded,       // the answers waiting are all as good as this one
};
std::string_view to_string(AnswerVerdict verdict);

// A pairing taken by its code alone: not trusted, not shown as trusted,
// never used to take anything without the user, until proved.
struct ProvisionalPairing {
    std::string id;
    std::string name;
    std::string fingerprint;
    std::optional<std::string> binding;
    std::chrono::steady_clock::time_point lapses_at{};
};

enum class ProofOutcome : std::uint8_t {
    Completed,  // the answer's sender proved its key: the pairing is made
    Failed,     // it did not; the next answer may be proved
    Stale,      // no proof of that sender was awaited
};

enum class RequestVerdict : std::uint8_t {
    First,    // first in line (or a copy of the one that is)
    Waiting,  // another request is first; this one waits (or found no room)
    Echo,     // the request this device turned away: turn it away again
    Repeat,   // another copy of it within kRequestEchoInterval: nothing is sent
};

enum class TypedCode : std::uint8_t {
    Matched,   // the code on show: the lock-out count starts again
    Mismatch,  // another code, counted
    Locked,    // another code, and the entry is locked now
    NoCode,    // no code is on show
};

class PairingMachine {
  public:
    explicit PairingMachine(const platform::Clock& clock) : clock_(&clock) {}

    void set_local_id(std::string id) { local_id_ = std::move(id); }

    // ---- the offer ------------------------------------------------------------------
    // Replaces any earlier offer outright, with its answers and lock-out,
    // and opens its gate (the earlier one closes).
    void begin_offer(OfferTarget target);
    // Cancelled, completed elsewhere, or given up: answers and lock-out go,
    // and the gate closes.
    void end_offer();
    // The offer, while it is answerable.
    const OfferTarget* offer() const;
    // The gate the hub's tasks check this offer's answers at; null when no
    // offer is out.
    const std::shared_ptr<OfferGate>& gate() const { return gate_; }
    // The hub's run of the offer, once the hub took it.
    void set_hub_generation(std::uint64_t generation);
    // The offer's window has passed: it ends here (true once).
    bool expire();

    // ---- the offer's datagrams ------------------------------------------------------
    // The offer (begun just before) goes out by datagram too: the first one
    // is due at once, the next each kOfferResendInterval after the last,
    // while the offer is answerable. Whatever ends the offer ends them.
    void send_offer_by_datagram(OfferDatagram to);
    // The datagram to send now, if one is due: to the entry's newest address
    // when that is a LAN IPv4 one, else where the last one went. Counted as
    // sent.
    std::optional<OfferDatagram> offer_datagram_due(const EntryLookup& where);
    // The datagrams stopped with the offer's window: the entry they went to
    // (once).
    std::optional<std::string> expire_offer_datagrams();
    // No more datagrams; the offer itself stays answerable (discovery
    // restarted, and forgot what it sent).
    void stop_offer_datagrams() { datagram_.reset(); }
    // Where the offer's datagrams go, while they do.
    const std::optional<OfferDatagram>& offer_datagram() const { return datagram_; }
    // The device whose rejection ended the last offer, until another offer
    // begins or it is cleared.
    const std::optional<std::string>& rejected_by() const { return rejected_by_; }
    void clear_rejection() { rejected_by_.reset(); }

    // ---- answers ----------------------------------------------------------------------
    // Reads one acknowledgement or rejection as its carrier received it.
    AnswerVerdict take(const discovery::PairingEvent& event);
    // The sender id the last take() read (empty when it read none).
    const std::string& last_sender() const { return last_sender_; }
    // The answer whose sender should prove its key now: none while a proof is
    // out or nothing waits. Answers from where the offered device is known
    // go first, those a TCP connection located before claimed ones, then
    // the oldest.
    // Each answer handed out is proved under a fresh ticket.
    std::optional<OfferAnswer> next_to_prove();
    const std::optional<OfferAnswer>& proving() const { return proving_; }
    // The ticket of the proof out (or of the last one).
    std::uint64_t proof_ticket() const { return proof_ticket_; }
    ProofOutcome proof_result(std::string_view from_id, bool proven);
    // A proof's reply as it came back: one under an older ticket, or for
    // another id, answers nothing now.
    ProofOutcome proof_result(std::uint64_t ticket, std::string_view from_id, bool proven);
    // The proof out answers nothing any more (its answers were dropped).
    void forget_proof() { ++proof_ticket_; }
    std::size_t waiting_answers() const { return answers_.size(); }

    // ---- requests made of this device ---------------------------------------------
    // Every request, whatever carried it, goes here. The first in line is
    // shown to the user when no offer of ours is out; the others wait in the
    // order their devices first asked, one place per device and per host,
    // so a device that floods requests never holds the prompt past the
    // user's answer. A located request (over TCP, or by datagram from a host
    // heard first-hand) goes ahead of every datagram-only one and, when the
    // queue is full, takes the place of the oldest of them.
    RequestVerdict take_request(discovery::InboundPairingOffer offer);
    // This device turned away `peer_id`'s request with that code (a copy of
    // it still on its way is turned away again, not shown).
    void note_rejected(std::string peer_id, std::string sas);
    // The request first in line.
    const std::optional<discovery::InboundPairingOffer>& first_request() const { return first_; }
    // Taken out to be turned away (the user cancelled it).
    std::optional<discovery::InboundPairingOffer> take_first_request();
    const std::deque<discovery::InboundPairingOffer>& queued_requests() const { return queued_; }
    // The first request's device, when it stood past its lifetime: it goes.
    std::optional<std::string> expire_first_request();
    // The next waiting request becomes first when none is.
    void promote_queued_request();
    // After the answers of a pump: the shown request that outlived its
    // sender's wait goes, and the first in line is shown (with its code)
    // unless an offer of ours is out. A first request from a trusted device
    // is handed back to be acknowledged where that device is known.
    std::optional<discovery::InboundPairingOffer> settle_requests(
        const std::function<bool(std::string_view)>& trusted);
    // The device whose request an event withdraws: a rejection over TCP from
    // where it asked (a datagram is a hint), for a request that came before
    // it (a rejection carries no code: one that came since may answer
    // something older) or was shown at the last settle. Asked after take()
    // gave neither Ended nor Copy, so a late copy of the rejection that
    // ended our own offer never withdraws what its sender asked since.
    std::optional<std::string> withdrawal_in(const discovery::PairingEvent& event) const;
    // `from` withdrew its request: it goes from the line, and so does the
    // code it brought. True when a request on show (first or shown) went.
    bool withdraw_request(const std::string& from);
    // Discovery restarted: the requests and who was turned away go.
    void clear_requests();

    // The request shown to the user, whose code confirm checks.
    const std::optional<discovery::InboundPairingOffer>& shown_request() const { return shown_; }
    // Answered here (confirmed): the request goes from the prompt and the line.
    void end_shown_request();
    // The user cancelled whatever was on show: the request shown, the code,
    // our own offer and who declined it go.
    void cancel();
    // The device whose request was on show when it withdrew it.
    const std::optional<std::string>& withdrawn_by() const { return withdrawn_by_; }
    void clear_withdrawal() { withdrawn_by_.reset(); }

    // ---- the code on show here ----------------------------------------------------------
    // A fresh code (ours, or the one a request brought): its lock-out count
    // starts again and no request is shown for it.
    void install_code(std::string sas);
    const std::optional<std::string>& code() const { return code_; }
    // The device the code pairs with.
    const std::optional<std::string>& code_peer() const { return code_peer_; }
    void set_code_peer(std::optional<std::string> id) { code_peer_ = std::move(id); }
    // The binding the trust row takes (the digest of the code).
    const std::optional<std::string>& binding() const { return binding_; }
    void set_binding_of(std::string_view code);
    // The code a shown request brought, with its binding; the lock-out count
    // and the request shown stay.
    void set_code(std::string sas);
    std::optional<std::string> take_binding() { return std::exchange(binding_, std::nullopt); }
    // The code, its peer and its binding go.
    void drop_code();
    // Only the code goes (its peer and binding stay for what follows).
    void clear_code() { code_.reset(); }
    // The acknowledgement this device last published for the device it
    // paired with ("peer id|code"), as its DNS-SD record carries it.
    void note_published_ack(std::string_view peer_id, std::string_view code) {
        published_ack_ = std::string(peer_id) + "|" + std::string(code);
    }
    const std::optional<std::string>& published_ack() const { return published_ack_; }
    // A trusted device's request with this code was acknowledged less than
    // kRequestEchoInterval ago: a copy of it is not answered again.
    bool acknowledged_copy(std::string_view peer_id, std::string_view code) const;
    // A request of this trusted device, with any code, was acknowledged
    // less than kRequestEchoInterval ago.
    bool acknowledged_lately(std::string_view peer_id) const;
    void note_acknowledged(std::string peer_id, std::string code);
    // A cross-network QR of ours is on show, answered on its relay pipe.
    bool crossnet_pending() const { return crossnet_pending_; }
    void set_crossnet_pending(bool pending) { crossnet_pending_ = pending; }
    // The code on show is ours: only the device that was asked confirms it.
    bool asked_here() const { return !shown_ && (offer() != nullptr || crossnet_pending_); }

    // ---- codes typed here ---------------------------------------------------------------
    // Whether the entry is locked now (a lock that ran out is lifted).
    bool typed_locked();
    // A code the user typed, against the code that was on show when they
    // typed it.
    TypedCode check_typed(std::string_view typed, std::string_view expected);
    std::uint32_t typed_mismatches() const { return typed_mismatches_; }

    // ---- pairings taken by their code alone -----------------------------------------
    // Holds (or renews) one; the oldest gives way beyond kMaxProvisional.
    void hold_provisional(ProvisionalPairing pairing);
    // Those still held (lapsed ones are dropped first by lapse_provisional).
    const std::deque<ProvisionalPairing>& provisional() const { return provisional_; }
    // Drops the lapsed ones; their ids.
    std::vector<std::string> lapse_provisional();
    // The handshake of a session with `id` proved it: taken out to be trusted.
    std::optional<ProvisionalPairing> promote_provisional(std::string_view id);
    // Revoked or trusted by other means: dropped.
    void drop_provisional(std::string_view id);

  private:
    struct Queued {
        OfferAnswer answer;
        int rank = 0;  // lower goes first
        std::uint64_t order = 0;
    };
    // The rejection that ended the offer, and which of its copies came since.
    struct TakenRejection {
        std::string peer_id;
        std::chrono::steady_clock::time_point at{};
        int datagrams = 0;
        bool listener = false;
    };

    AnswerVerdict take_ack(const discovery::PairingEvent& event);
    AnswerVerdict take_reject(const discovery::PairingEvent& event);
    // The rejection's sender id, and whether it is addressed here.
    std::optional<std::string> reject_sender(const discovery::PairingEvent& event,
                                             bool& for_us) const;
    bool is_copy(const std::string& peer_id, discovery::TextCarrier carrier);
    // The key a TCP source's wrong codes are counted under; none for
    // claimed sources, nor for the relay pipe, whose count is the gate's.
    static std::optional<std::string> counted_key(const discovery::PairingEvent& event);
    bool source_locked(const discovery::PairingEvent& event) const;
    void count_wrong_code(const discovery::PairingEvent& event);
    void count_mismatch(const std::string& key);
    int rank_of(const discovery::PairingEvent& event) const;
    std::chrono::steady_clock::time_point now() const { return clock_->now_steady(); }

    const platform::Clock* clock_;
    std::string local_id_;
    std::optional<OfferTarget> target_;
    std::shared_ptr<OfferGate> gate_;
    std::optional<OfferDatagram> datagram_;
    std::optional<std::chrono::steady_clock::time_point> datagram_sent_at_;
    std::deque<Queued> answers_;
    // When a proof of each id, source and carrier failed, within
    // kProofRetryGap; at most kMaxOfferAnswers.
    std::map<std::tuple<std::string, std::string, discovery::TextCarrier>,
             std::chrono::steady_clock::time_point>
        failed_proofs_;
    bool proof_held(const Queued& queued) const;
    std::optional<OfferAnswer> proving_;
    std::uint64_t proof_ticket_ = 0;
    std::string last_sender_;
    std::map<std::string, CodeGuesses> counted_;
    std::optional<TakenRejection> taken_;
    std::optional<std::string> rejected_by_;
    std::uint64_t next_order_ = 0;
    std::deque<ProvisionalPairing> provisional_;

    bool withdraws_request(const discovery::PairingEvent& event, std::string_view from_id,
                           std::string_view host) const;
    bool answered_request(const discovery::InboundPairingOffer& offer) const;

    std::optional<discovery::InboundPairingOffer> first_;
    std::deque<discovery::InboundPairingOffer> queued_;
    std::optional<discovery::RejectedPairingOffer> last_rejected_;
    // Trusted devices' requests acknowledged lately (id, code, when), oldest
    // first, at most kMaxQueuedRequests.
    std::deque<discovery::RejectedPairingOffer> acknowledged_;
    // The requests on show at the last settle (sender id, code).
    std::vector<std::pair<std::string, std::string>> shown_at_settle_;
    std::optional<discovery::InboundPairingOffer> shown_;
    std::optional<std::string> withdrawn_by_;
    std::optional<std::string> code_;
    std::optional<std::string> code_peer_;
    std::optional<std::string> binding_;
    std::optional<std::string> published_ack_;
    bool crossnet_pending_ = false;
    std::uint32_t typed_mismatches_ = 0;
    std::optional<std::chrono::steady_clock::time_point> typed_locked_until_;
};

}  // namespace crvn::pairing
