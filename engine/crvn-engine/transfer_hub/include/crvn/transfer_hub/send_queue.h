#pragma once
// The per-peer send queue worker and the delivery of one batch: the peer's
// dial candidates in parallel, then the requested endpoint for a while, the
// trust check, and the outbound session; when the receiver cannot be
// dialled, the reverse hold, in which the batch waits for the receiver to
// dial back and pull it.
//
// A stream the receiver dials back in is not trusted for being silent: the
// outbound session's handshake proves, against the held batch's target and
// its recorded identity, who is on the other end before any file data flows.

#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/outbound_session.h>
#include <crvn/transfer_hub/send_failure.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crvn::transfer_hub {

// Failed attempts of one batch before it is given up.
inline constexpr std::uint32_t kMaxSendAttempts = 3;
// Attempts of one batch deferred because the peer's trust could not be
// confirmed (no verdict: the peer busy or silent). They are no failures and
// do not count toward kMaxSendAttempts, but a peer that never answers must
// not keep the batch queued for ever: past this many (about a minute at the
// usual retry delay) the batch is given up.
inline constexpr std::uint32_t kMaxTrustDeferrals = 40;

// The tally of one batch's attempts and the rule that decides, after each
// failed one, whether the batch is tried again.
class AttemptTally {
  public:
    // True when the batch is given up after this failure: a final kind
    // (is_final), a failed attempt past kMaxSendAttempts, a deferral past
    // kMaxTrustDeferrals, or `canceled` (the session was cancelled meanwhile).
    bool give_up_after(const SendFailure& failure, bool canceled);
    std::uint32_t failed_attempts() const { return failed_; }
    std::uint32_t trust_deferrals() const { return deferred_; }

  private:
    std::uint32_t failed_ = 0;
    std::uint32_t deferred_ = 0;
};

// The waits of the queue; every pause and window is measured on the hub's
// clock, the connect limits are network time-outs.
struct QueueTiming {
    std::chrono::milliseconds busy_poll{100};
    std::chrono::milliseconds paused_peer_poll{200};
    std::chrono::milliseconds retry_delay{1500};
    std::chrono::milliseconds between_batches{1500};
    std::chrono::milliseconds candidate_stagger{100};
    std::chrono::milliseconds candidate_connect{std::chrono::seconds(4)};
    std::chrono::milliseconds fallback_window{std::chrono::seconds(8)};
    std::chrono::milliseconds fallback_connect{std::chrono::seconds(5)};
    std::chrono::milliseconds fallback_retry{800};
    std::chrono::milliseconds hold_wait{std::chrono::seconds(120)};
    // Longest wait for a probe an inbound handshake of the peer holds.
    std::chrono::milliseconds held_probe_wait{std::chrono::seconds(30)};
    // How often a wait on the hub's clock looks at it again.
    std::chrono::milliseconds clock_poll{100};
    OutboundSessionOptions session{};
};

// outbound_queue_worker (hub_tasks.h) with its waits given. The peer must
// already be marked in queue_workers; the worker owns that mark.
asio::awaitable<void> outbound_queue_worker(HubSharedPtr shared, std::string peer_id,
                                            QueueTiming timing);

// Delivers one batch once, saying how an attempt that did not succeed ended.
// The files are the caller's, alive until the attempt ends.
asio::awaitable<OutboundResult> send_outbound_attempt(std::string host,
                                                      std::span<const SendFileItem> files,
                                                      std::string peer_id, HubSharedPtr hub,
                                                      SessionPtr session, std::uint16_t port,
                                                      QueueTiming timing = {});

// After index x stagger, connects within the candidate limit; none on a
// connect error or time-out. The stream comes with TCP_NODELAY on.
asio::awaitable<std::optional<std::pair<asio::ip::tcp::socket, std::string>>> dial_with_timeout(
    DialCandidate candidate, unsigned index, HubSharedPtr hub, QueueTiming timing = {});

// TCP_NODELAY on; a failure is ignored.
void enable_nodelay(asio::ip::tcp::socket& stream);

}  // namespace crvn::transfer_hub
