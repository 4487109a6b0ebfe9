/*
 * Turns calls on the handle into HubCommand values and sends them over an unbounded channel to the
 * hub's loop, which runs on the thread the handle owns. A successful result therefore means only
 * that the command was queued, not that the work was done. Pairing and trust probes also touch the
 * shared state directly: a pairing takes its generation before the command is posted, and a probe
 * claims its in-flight mark first. shutdown() ends the loop and joins the thread, after which
 * posting fails with kHubStopped.
 */
#include <crvn/transfer_hub/hub_handle.h>

#include <utility>
#include <vector>

namespace crvn::transfer_hub {

HubHandle::HubHandle(HubSharedPtr shared, UnboundedChannel<HubCommand> commands, std::thread thread)
    : shared_(std::move(shared)), commands_(std::move(commands)), thread_(std::move(thread)) {}

// A moved-from optional stays engaged, so std::exchange is used to empty the other handle's
// commands_. Its post() then fails cleanly and its destructor finds no channel to close and no
// thread to join.
HubHandle::HubHandle(HubHandle&& other) noexcept
    : shared_(std::move(other.shared_)),
      commands_(std::exchange(other.commands_, std::nullopt)),
      thread_(std::move(other.thread_)) {}

HubHandle& HubHandle::operator=(HubHandle&& other) noexcept {
    if (this != &other) {
        // The current hub must be stopped first, since assigning over a joinable std::thread
        // terminates the process.
        shutdown();
        shared_ = std::move(other.shared_);
        commands_ = std::exchange(other.commands_, std::nullopt);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

HubHandle::~HubHandle() {
    // The last sender going away closes the channel; the loop ends as on Shutdown.
    if (commands_) {
        commands_->close();
        commands_.reset();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

HubResult HubHandle::post(HubCommand command) {
    if (!commands_ || !commands_->send(std::move(command))) {
        return std::unexpected(std::string(kHubStopped));
    }
    return {};
}

HubResult HubHandle::enqueue_send(std::string host, std::uint16_t port,
                                  std::vector<SendFileItem> files, std::string peer_id,
                                  std::optional<std::uint64_t> total_bytes) {
    return post(
        HubCommand::Send{std::move(host), port, std::move(files), std::move(peer_id), total_bytes});
}

HubResult HubHandle::begin_pairing(std::string host, std::uint16_t port, std::string peer_id,
                                   std::string offer_text, OfferGatePtr gate) {
    std::uint64_t generation = 0;
    if (shared_) {
        // The generation is opened on the caller's thread, before the command is queued, so a
        // cancel_pairing() that follows at once reads this attempt as the current one even if the
        // loop has not reached the command yet.
        generation = shared_->open_pairing();
    }
    return post(HubCommand::BeginPairing{std::move(host), port, std::move(peer_id),
                                         std::move(offer_text), generation, std::move(gate)});
}

// Posts a probe only if no verdict is cached and no other probe for the peer is marked as running.
// Both of those cases return success without a command, so success does not mean that a new probe
// was started.
HubResult HubHandle::request_trust_probe(std::string host, std::uint16_t port,
                                         std::string peer_id) {
    if (!shared_) {
        return std::unexpected(std::string(kChannelClosed));
    }
    if (shared_->cached_probe_verdict(peer_id) != TrustVerdict::Unknown) {
        return {};
    }
    if (!shared_->mark_probe_in_flight(peer_id)) {
        return {};
    }
    if (!post(HubCommand::TrustProbe{std::move(host), port, peer_id})) {
        // No probe will run to report a verdict, so Unknown is recorded here, just as
        // ProbeInFlightGuard does for a probe dropped part-way. This is also why peer_id is copied
        // into the command rather than moved.
        shared_->set_probe_verdict(peer_id, TrustVerdict::Unknown);
        return std::unexpected(std::string(kChannelClosed));
    }
    return {};
}

HubResult HubHandle::request_identity_probe(std::string host, std::uint16_t port,
                                            std::string peer_id, std::uint64_t ticket, bool once) {
    return post(HubCommand::IdentityProbe{std::move(host), port, std::move(peer_id), ticket, once});
}

// Reads the generation once and uses it for both the shared state and the command, so both refer
// to the same attempt. Any parked decision is then answered with false, which releases whoever
// waits for the user's choice.
void HubHandle::cancel_pairing() {
    std::uint64_t generation = 0;
    if (shared_) {
        generation = shared_->current_pairing();
        shared_->cancel_pairing(generation);
    }
    (void)post(HubCommand::CancelPairing{generation});
    if (shared_) {
        shared_->resolve_pairing_decision(false);
    }
}

HubResult HubHandle::request_pull_receive(std::string host, std::uint16_t port,
                                          std::string peer_id) {
    return post(HubCommand::PullReceive{std::move(host), port, std::move(peer_id)});
}

HubResult HubHandle::relay_send(std::string relay_endpoint, std::string relay_session_id,
                                std::string relay_credential, std::vector<std::string> candidates,
                                std::vector<SendFileItem> files, std::string peer_id) {
    return post(HubCommand::RelaySend{std::move(relay_endpoint), std::move(relay_session_id),
                                      std::move(relay_credential), std::move(candidates),
                                      std::move(files), std::move(peer_id)});
}

HubResult HubHandle::join_relay_inbound(std::string relay_endpoint, std::string relay_session_id,
                                        std::string relay_credential,
                                        std::vector<std::string> candidates,
                                        std::uint64_t wait_limit_ms) {
    return post(HubCommand::RelayInbound{std::move(relay_endpoint), std::move(relay_session_id),
                                         std::move(relay_credential), std::move(candidates),
                                         wait_limit_ms});
}

HubResult HubHandle::begin_crossnet_pairing(std::string relay_endpoint,
                                            std::string relay_session_id,
                                            std::string relay_credential,
                                            std::vector<std::string> candidates,
                                            std::string offer_text, OfferGatePtr gate) {
    std::uint64_t generation = 0;
    if (shared_) {
        generation = shared_->open_pairing();
    }
    return post(HubCommand::CrossnetPairing{std::move(relay_endpoint), std::move(relay_session_id),
                                            std::move(relay_credential), std::move(candidates),
                                            std::move(offer_text), generation, std::move(gate)});
}

HubResult HubHandle::accept_offer(std::optional<std::string> offer_id) {
    return post(HubCommand::AcceptOffer{std::move(offer_id)});
}

HubResult HubHandle::reject_offer(std::optional<std::string> offer_id) {
    return post(HubCommand::RejectOffer{std::move(offer_id)});
}

// Posts Shutdown, waits for the loop to end, and only then closes the channel. A second call is
// harmless: the post fails, the thread is no longer joinable and commands_ is empty. It must not
// run on the hub's own thread, because a thread cannot join itself.
void HubHandle::shutdown() {
    (void)post(HubCommand::Shutdown{});
    if (thread_.joinable()) {
        thread_.join();
    }
    if (commands_) {
        commands_->close();
        commands_.reset();
    }
    // The shared state stays reachable: later calls behave as on a stopped hub.
}

}  // namespace crvn::transfer_hub
