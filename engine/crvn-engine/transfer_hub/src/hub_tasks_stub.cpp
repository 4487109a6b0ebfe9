// Stand-ins for the hub tasks that are not in this build yet. Each releases
// the mark it owns, so the hub's bookkeeping stays exact while they are stubs.

#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_tasks.h>

namespace crvn::transfer_hub {

asio::awaitable<void> outbound_queue_worker(HubSharedPtr shared, std::string peer_id) {
    QueueWorkerGuard claim(shared, peer_id);
    log::debug(kLogTarget, "outbound queue worker not available", {{"peer_id", peer_id}});
    co_return;
}

asio::awaitable<void> pull_receive_task(std::string host, std::string peer_id, HubSharedPtr shared,
                                        std::uint16_t port) {
    ReceivePendingGuard pending(shared);
    log::debug(kLogTarget, "pull receive not available",
               {{"host", host}, {"peer_id", peer_id}, {"port", port}});
    co_return;
}

asio::awaitable<tcp_transfer::TransferResult<void>> run_inbound_session(
    frame::FramedChannel channel, proto::Frame first_frame, asio::ip::tcp::endpoint peer,
    HubSharedPtr shared, std::optional<std::string> expected_peer_id, bool via_relay) {
    (void)first_frame;
    (void)shared;
    (void)expected_peer_id;
    (void)via_relay;
    log::debug(kLogTarget, "inbound session not available",
               {{"peer", session::detail::endpoint_text(peer)}});
    channel.close();
    co_return std::unexpected(
        tcp_transfer::TransferError::protocol("inbound session not available"));
}

}  // namespace crvn::transfer_hub
