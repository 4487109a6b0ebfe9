#pragma once
// The engine's side of a running hub: posts HubCommands on the unbounded
// command channel. Every operation returns at once except shutdown(), which
// waits for the hub thread. Once the hub has released its end of the
// channel, posting fails with "transfer hub stopped".

#include <crvn/common/channel.h>
#include <crvn/transfer_hub/hub_command.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace crvn::transfer_hub {

inline constexpr std::string_view kHubStopped = "transfer hub stopped";
inline constexpr std::string_view kChannelClosed = "channel closed";

using HubResult = std::expected<void, std::string>;

class HubHandle {
  public:
    HubHandle(HubSharedPtr shared, UnboundedChannel<HubCommand> commands, std::thread thread);
    HubHandle(HubHandle&&) noexcept;
    HubHandle& operator=(HubHandle&&) noexcept;
    HubHandle(const HubHandle&) = delete;
    HubHandle& operator=(const HubHandle&) = delete;
    // Without shutdown(): closes the channel, which ends the loop as Shutdown
    // does, and waits for the thread.
    ~HubHandle();

    const HubSharedPtr& shared() const { return shared_; }

    // `total_bytes`: the files' total where the caller has just checked
    // them (the hub then looks at each file once, when the batch starts).
    HubResult enqueue_send(std::string host, std::uint16_t port, std::vector<SendFileItem> files,
                           std::string peer_id,
                           std::optional<std::uint64_t> total_bytes = std::nullopt);
    // Opens a new pairing generation (ending every earlier dial) before
    // posting. The dial checks answers at the offer's gate (none: every
    // answer reads as if nothing were offered).
    HubResult begin_pairing(std::string host, std::uint16_t port, std::string peer_id,
                            std::string offer_text, OfferGatePtr gate);
    // Posts at most one probe per peer at a time, and none while a verdict is
    // cached; a stopped hub gives "channel closed" and leaves no mark.
    HubResult request_trust_probe(std::string host, std::uint16_t port, std::string peer_id);
    HubResult request_identity_probe(std::string host, std::uint16_t port, std::string peer_id,
                                     std::uint64_t ticket, bool once = false);
    // Cancels the current pairing generation, posts CancelPairing for that
    // generation only (a stopped hub is ignored) and declines a parked
    // pairing decision. The offer's gate is the engine's to close.
    void cancel_pairing();
    HubResult request_pull_receive(std::string host, std::uint16_t port, std::string peer_id);
    HubResult relay_send(std::string relay_endpoint, std::string relay_session_id,
                         std::string relay_credential, std::vector<std::string> candidates,
                         std::vector<SendFileItem> files, std::string peer_id);
    HubResult join_relay_inbound(std::string relay_endpoint, std::string relay_session_id,
                                 std::string relay_credential, std::vector<std::string> candidates,
                                 std::uint64_t wait_limit_ms);
    // As begin_pairing, for an offer answered on its relay pipe only.
    HubResult begin_crossnet_pairing(std::string relay_endpoint, std::string relay_session_id,
                                     std::string relay_credential,
                                     std::vector<std::string> candidates, std::string offer_text,
                                     OfferGatePtr gate);
    HubResult accept_offer(std::optional<std::string> offer_id);
    HubResult reject_offer(std::optional<std::string> offer_id);
    // Posts Shutdown (a stopped hub is ignored), waits for the hub thread and
    // releases the channel. The handle is inert afterwards.
    void shutdown();

  private:
    HubResult post(HubCommand command);

    HubSharedPtr shared_;
    std::optional<UnboundedChannel<HubCommand>> commands_;
    std::thread thread_;
};

}  // namespace crvn::transfer_hub
